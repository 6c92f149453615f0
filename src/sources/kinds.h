// The registry of library kinds, in the order the program offers them (serato, djay, rekordbox,
// virtualdj, engine, prolink; a kind that is not built yet is simply absent).
#pragma once
#include <string_view>
#include <vector>

#include "library/kind.h"

namespace tavelo::sources {

// Every registered kind, in order. Built once; the descriptors live for the whole process.
const std::vector<const library::KindDescriptor*>& all_kinds();

// The descriptor named `name`, or nullptr when no such kind is built.
const library::KindDescriptor* find_kind(std::string_view name);

// The registered kinds' names joined by ", " (for messages that say which kinds exist).
std::string kind_names();

}  // namespace tavelo::sources
