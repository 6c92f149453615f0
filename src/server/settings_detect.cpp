// Which DJ applications' libraries are on this computer, and which kind to load at start.
#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include "core/log.h"
#include "library/now_playing.h"
#include "server/settings.h"
#include "sources/serato/serato_adapter.h"

namespace tavelo::server {
namespace {

const char* const NO_SERATO_LIBRARY =
    "No Serato library found. Pass the path to master.sqlite explicitly if your install is "
    "somewhere unusual.";

// The failure's type as the reader would write it ("std::runtime_error"), not as mangled.
std::string _type_name(const std::exception& e) {
    const char* raw = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> nice(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && nice ? nice.get() : raw;
}

bool _probe(const Settings& s, const KindProbe& p) {
    try {
        return p.found(s, _saved_library_path(s, p.kind));
    } catch (const std::exception& e) {
        core::log_line("  (" + std::string(p.kind) + " detection failed: " + _type_name(e) +
                       ": " + e.what() + ")");
    } catch (...) {
        core::log_line("  (" + std::string(p.kind) + " detection failed: unknown failure)");
    }
    return false;
}

}  // namespace

const std::vector<KindProbe>& _kind_probes() {
    // The djay, rekordbox and virtualdj rows join here, in that order, with their readers.
    static const std::vector<KindProbe> rows = {
        {"serato",
         [](const Settings&, const std::optional<std::string>& override_path) {
             return serato::master_db_path(override_path).has_value();
         }},
    };
    return rows;
}

std::vector<std::string> _detect_available_kinds(const Settings& s,
                                                 const std::optional<std::string>& path,
                                                 const std::vector<KindProbe>& probes) {
    // A path given on the command line is a Serato library.
    if (path) return {"serato"};
    std::vector<std::string> kinds;
    for (const KindProbe& p : probes)
        if (_probe(s, p)) kinds.emplace_back(p.kind);
    // These libraries arrive over the network from the hardware; there is nothing on disk.
    kinds.emplace_back("engine");
    kinds.emplace_back("prolink");
    return kinds;
}

KindsCache& _KINDS_CACHE() {
    static KindsCache cache;
    return cache;
}

std::vector<std::string> _available_kinds_for_status(const Settings& s, const core::Clock& clock,
                                                     KindsCache& cache,
                                                     const std::vector<KindProbe>& probes) {
    double now = clock.monotonic();
    {
        std::lock_guard<std::mutex> g(cache.m);
        if (cache.time != 0.0 && now - cache.time < s.KINDS_CACHE_S) return cache.kinds;
    }
    std::vector<std::string> kinds = _detect_available_kinds(s, std::nullopt, probes);
    std::lock_guard<std::mutex> g(cache.m);
    cache.time = now;
    cache.kinds = kinds;
    return kinds;
}

std::string _detect_library_kind(const Settings& s, const std::optional<std::string>& path,
                                 const std::vector<KindProbe>& probes) {
    if (!s.LIBRARY_KIND.empty()) return s.LIBRARY_KIND;
    Json config = _load_config(s);
    if (auto it = config.find("library_kind");
        it != config.end() && it->is_string() && is_library_kind(it->get<std::string>())) {
        return it->get<std::string>();
    }
    // Never empty: engine and prolink are always detected.
    return _detect_available_kinds(s, path, probes).front();
}

std::string resolve_db_path(const std::optional<std::string>& chosen) {
    if (chosen) {
        std::error_code ec;
        if (!std::filesystem::exists(*chosen, ec)) throw library::NotFound("No such file: " + *chosen);
        return *chosen;
    }
    std::optional<std::string> found = serato::master_db_path();
    if (!found) throw library::NotFound(NO_SERATO_LIBRARY);
    return *found;
}

}  // namespace tavelo::server
