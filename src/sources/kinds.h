// The registry of library kinds, in the order the program offers them (serato, djay, rekordbox,
// virtualdj, engine, prolink; a kind that is not built yet is simply absent).
//
// Adding a kind: a folder src/sources/<folder>/ whose CMakeLists.txt defines the target
// tavelo_kind_<folder> holding `const library::KindDescriptor& tavelo::sources::<folder>_kind()`,
// and one line TAVELO_KIND(<folder>) in kind_list.inc. Nothing else names the kind.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "library/kind.h"

namespace tavelo::sources {

using KindList = std::vector<const library::KindDescriptor*>;

// Every registered kind, in order. Built once; the descriptors live for the whole process.
const KindList& all_kinds();

// The descriptor named `name` (its text in settings and the API) among `kinds`, or nullptr when
// no such kind is built.
const library::KindDescriptor* find_kind(std::string_view name,
                                         const KindList& kinds = all_kinds());

// The first of `kinds` that claims `path` (an existing file or folder), or nullptr.
const library::KindDescriptor* claiming_kind(const std::filesystem::path& path,
                                             const KindList& kinds = all_kinds());
// The refusal of a path no kind claims, with what each kind takes:
// "{path} is no DJ library Tavelo reads; it reads serato (Serato's master.sqlite), ...".
std::string unclaimed_message(const std::string& path, const KindList& kinds = all_kinds());

// The registered kinds' names joined by ", " (for messages that say which kinds exist).
std::string kind_names(const KindList& kinds = all_kinds());

}  // namespace tavelo::sources
