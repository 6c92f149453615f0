// The registry reads kind_list.inc twice: once to declare each kind's descriptor function, once
// to list them. Adding a kind is a folder under src/sources/ and one line in kind_list.inc.
#include "sources/kinds.h"

#include <string>

// Each kind's folder defines `const library::KindDescriptor& tavelo::sources::<kind>_kind()`.
#define TAVELO_KIND(kind) \
    namespace tavelo::sources { const library::KindDescriptor& kind##_kind(); }
#include "sources/kind_list.inc"
#undef TAVELO_KIND

namespace tavelo::sources {

const std::vector<const library::KindDescriptor*>& all_kinds() {
#define TAVELO_KIND(kind) &kind##_kind(),
    static const std::vector<const library::KindDescriptor*> kinds = {
#include "sources/kind_list.inc"
    };
#undef TAVELO_KIND
    return kinds;
}

const library::KindDescriptor* find_kind(std::string_view name) {
    for (const auto* k : all_kinds())
        if (k->name == name) return k;
    return nullptr;
}

std::string kind_names() {
    std::string out;
    for (const auto* k : all_kinds()) {
        if (!out.empty()) out += ", ";
        out += k->name;
    }
    return out;
}

}  // namespace tavelo::sources
