// The registry reads kind_list.inc twice: once to declare each kind's descriptor function, once
// to list them. Adding a kind is a folder under src/sources/ and one line in kind_list.inc.
#include "sources/kinds.h"

// Each kind's folder defines `const library::KindDescriptor& tavelo::sources::<kind>_kind()`.
#define TAVELO_KIND(kind)                         \
    namespace tavelo::sources {                   \
    const library::KindDescriptor& kind##_kind(); \
    }
#include "sources/kind_list.inc"
#undef TAVELO_KIND

namespace tavelo::sources {

const KindList& all_kinds() {
#define TAVELO_KIND(kind) &kind##_kind(),
    static const KindList kinds = {
#include "sources/kind_list.inc"
    };
#undef TAVELO_KIND
    return kinds;
}

const library::KindDescriptor* find_kind(std::string_view name, const KindList& kinds) {
    for (const auto* k : kinds)
        if (k->name == name) return k;
    return nullptr;
}

const library::KindDescriptor* claiming_kind(const std::filesystem::path& path,
                                             const KindList& kinds) {
    for (const auto* k : kinds)
        if (library::claims(*k, path)) return k;
    return nullptr;
}

std::string unclaimed_message(const std::string& path, const KindList& kinds) {
    std::string out = path + " is no DJ library Tavelo reads; it reads ";
    bool first = true;
    for (const auto* k : kinds) {
        const std::string takes = library::claims_text(*k);
        out += (first ? "" : ", ") + k->name + (takes.empty() ? "" : " (" + takes + ")");
        first = false;
    }
    return out + ".";
}

std::string kind_names(const KindList& kinds) {
    std::string out;
    for (const auto* k : kinds) {
        if (!out.empty()) out += ", ";
        out += k->name;
    }
    return out;
}

}  // namespace tavelo::sources
