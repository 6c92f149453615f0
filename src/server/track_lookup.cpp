#include "server/track_lookup.h"

#include <cmath>
#include <cstdint>
#include <thread>

namespace tavelo::server {

// The identities the library's reader kept are reused; tracks without them are hashed once here.
// The local tracks are read where the library keeps them (a copy of every pointer would cost two
// counter updates per track), and the two maps of a large library are filled at once, one on a
// thread of its own.
TrackLookup::TrackLookup(const library::BridgedLibrary& lib) : _lib(lib) {
    const auto& local = _lib.all_tracks();
    const auto streaming = _lib.streaming_tracks();
    auto fill = [&](IdentityMap& map, bool by_track_id) {
        map.reserve(local.size() + streaming.size());
        for (const auto* tracks : {&local, &streaming})
            for (const auto& t : *tracks) {
                const library::TrackIdentities ids = library::identities_of(*t);
                map.try_emplace(by_track_id ? ids.track_id : ids.match_key, t.get());
            }
    };
    IdentityMap by_track_id, by_match_key;
    if (local.size() + streaming.size() >= PARALLEL_FILL_MIN) {
        std::thread other([&] { fill(by_match_key, false); });
        fill(by_track_id, true);
        other.join();
    } else {
        fill(by_track_id, true);
        fill(by_match_key, false);
    }
    core::WriterLock g(_maps_lock);
    _by_track_id = std::move(by_track_id);
    _by_match_key = std::move(by_match_key);
}

void TrackLookup::add_lookup_keys(const library::EngineTrack& t) {
    const library::TrackIdentities ids = library::identities_of(t);
    core::WriterLock g(_maps_lock);
    _by_track_id.try_emplace(ids.track_id, &t);
    _by_match_key.try_emplace(ids.match_key, &t);
}

std::optional<TrackKey> TrackLookup::local_id(const std::optional<TrackKey>& raw) const {
    if (!raw) return std::nullopt;
    if (_lib.find(*raw)) return raw;
    if (raw->is_int()) return std::nullopt;
    nlohmann::json text = raw->as_text();
    return local_id(text);
}

namespace {
// A whole number from a JSON number or a text of digits (optional sign, surrounding blanks).
std::optional<std::int64_t> _whole_number(const nlohmann::json& raw) {
    if (raw.is_number_unsigned()) {
        const auto u = raw.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (raw.is_number_integer()) return raw.get<std::int64_t>();
    if (raw.is_number_float()) {
        const double d = raw.get<double>();
        // Only a value inside the int64 range converts; -2^63 is exact, 2^63 is not in range.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
        if (d == std::trunc(d)) return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (!raw.is_string()) return std::nullopt;
    std::string s = raw.get<std::string>();
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size() || s.size() - i > 18) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
}
}  // namespace

std::optional<TrackKey> TrackLookup::local_id(const nlohmann::json& raw) const {
    if (raw.is_null()) return std::nullopt;
    if (raw.is_string()) {
        TrackKey key(raw.get<std::string>());
        if (_lib.find(key)) return key;
    } else if (raw.is_number_integer() && !raw.is_number_unsigned()) {
        TrackKey key(raw.get<std::int64_t>());
        if (_lib.find(key)) return key;
    }
    if (auto n = _whole_number(raw)) {
        TrackKey key(*n);
        if (_lib.find(key)) return key;
    }
    return std::nullopt;
}

std::optional<TrackKey> TrackLookup::by_track_id(const std::string& track_id) const {
    const auto digest = library::parse_identity(track_id);
    if (!digest) return std::nullopt;
    core::ReaderLock g(_maps_lock);
    const library::EngineTrack* const* t = _by_track_id.find(*digest);
    if (!t) return std::nullopt;
    return (*t)->id;
}

std::optional<TrackKey> TrackLookup::by_match_key(const std::string& match_key) const {
    const auto digest = library::parse_identity(match_key);
    if (!digest) return std::nullopt;
    core::ReaderLock g(_maps_lock);
    const library::EngineTrack* const* t = _by_match_key.find(*digest);
    if (!t) return std::nullopt;
    return (*t)->id;
}

std::optional<TrackKey> TrackLookup::resolve(const std::string& track_id,
                                             const std::string& match_key) const {
    if (!track_id.empty()) {
        TrackKey as_key(track_id);
        if (_lib.find(as_key)) return as_key;
        if (auto id = by_track_id(track_id)) return id;
    }
    if (!match_key.empty())
        if (auto id = by_match_key(match_key)) return id;
    return std::nullopt;
}

}  // namespace tavelo::server
