// Which DJ applications' libraries are on this computer, and which kind to load at start. Every
// kind comes from the kind registry; nothing here knows a particular one.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/log.h"
#include "server/settings.h"

namespace tavelo::server {
namespace {

// The failure's type as the reader would write it ("std::runtime_error"), not as mangled.
std::string _type_name(const std::exception& e) {
    const char* raw = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> nice(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && nice ? nice.get() : raw;
}

bool _probe(const Settings& s, const library::KindDescriptor& k, const KindList& kinds) {
    try {
        return library::probe(k, kind_context(s, saved_library_path(s, k.name), kinds));
    } catch (const std::exception& e) {
        core::log_line("  (" + k.name + " detection failed: " + _type_name(e) + ": " + e.what() +
                       ")");
    } catch (...) {
        core::log_line("  (" + k.name + " detection failed: unknown failure)");
    }
    return false;
}

}  // namespace

std::vector<std::string> detect_available_kinds(const Settings& s,
                                                const std::optional<std::string>& path,
                                                const KindList& kinds) {
    if (path) {
        if (const auto* k = sources::claiming_kind(*path, kinds)) return {k->name};
        if (kinds.empty()) return {};
        return {kinds.front()->name};
    }
    std::vector<std::string> found;
    // Kinds that arrive over the network from the hardware have nothing on disk to probe.
    for (const auto* k : kinds)
        if (k->always_offered || _probe(s, *k, kinds)) found.push_back(k->name);
    return found;
}

KindsCache& shared_kinds_cache() {
    static KindsCache cache;
    return cache;
}

std::vector<std::string> available_kinds_for_status(const Settings& s, const core::Clock& clock,
                                                    KindsCache& cache, const KindList& kinds) {
    double now = clock.monotonic();
    {
        std::lock_guard<std::mutex> g(cache.m);
        if (cache.time != 0.0 && now - cache.time < s.KINDS_CACHE_S) return cache.kinds;
    }
    std::vector<std::string> found = detect_available_kinds(s, std::nullopt, kinds);
    std::lock_guard<std::mutex> g(cache.m);
    cache.time = now;
    cache.kinds = found;
    return found;
}

KindChoice choose_library_kind(const Settings& s, const std::optional<std::string>& path,
                               const KindList& kinds) {
    if (!s.LIBRARY_KIND.empty()) return {s.LIBRARY_KIND};
    // A path names its kind by what it is, over the kind saved for the usual places.
    if (path)
        if (const auto* k = sources::claiming_kind(*path, kinds)) return {k->name};
    Json config = load_config(s);
    if (auto it = config.find("library_kind");
        it != config.end() && it->is_string() && is_library_kind(it->get<std::string>(), kinds)) {
        return {it->get<std::string>()};
    }
    if (path) {
        auto found = detect_available_kinds(s, path, kinds);
        return {found.empty() ? std::string() : found.front()};
    }
    // As detect_available_kinds, but every probe runs, the network kinds' too: a unit's drives
    // copied here earlier count as a library found.
    KindChoice choice{.nothing_found = true};
    for (const auto* k : kinds) {
        const bool probed = _probe(s, *k, kinds);
        if (probed) choice.nothing_found = false;
        if (choice.kind.empty() && (probed || k->always_offered)) choice.kind = k->name;
    }
    if (choice.kind.empty() && !kinds.empty()) choice.kind = kinds.front()->name;
    return choice;
}

std::string detect_library_kind(const Settings& s, const std::optional<std::string>& path,
                                const KindList& kinds) {
    return choose_library_kind(s, path, kinds).kind;
}

}  // namespace tavelo::server
