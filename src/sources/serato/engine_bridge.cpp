#include "sources/serato/engine_bridge.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "core/log.h"

namespace tavelo::serato {
namespace {

using TrackList = std::vector<std::shared_ptr<Track>>;

bool _has_connected_copy(const Track& t, const std::unordered_set<std::int64_t>& connected) {
    if (t.location_id() && connected.count(*t.location_id())) return true;
    return std::any_of(t.locations.begin(), t.locations.end(),
                       [&](std::int64_t l) { return connected.count(l) > 0; });
}

// The crate entries' asset ids, each with the track that holds it once claimed.
struct Claim {
    Track* track = nullptr;
    bool connected = false;
};
using Claims = std::unordered_map<std::int64_t, Claim>;

Claims _crate_assets(const std::vector<library::Crate>& trusted) {
    Claims out;
    for (const auto& c : trusted) {
        if (c.full_name.empty()) continue;
        for (const auto& key : c.track_ids)
            if (key.is_int()) out.try_emplace(key.as_int());
    }
    return out;
}

// Adds each crate's full name to the tracks that hold its entries (a merged track answers for
// every asset it merged); with `connected_only`, only to tracks that were kept as connected.
void _attach_crates(const std::vector<library::Crate>& trusted, const Claims& claims,
                    bool connected_only) {
    for (const auto& c : trusted) {
        if (c.full_name.empty()) continue;
        for (const auto& key : c.track_ids) {
            if (!key.is_int()) continue;
            const Claim& claim = claims.find(key.as_int())->second;
            if (!claim.track || (connected_only && !claim.connected)) continue;
            auto& names = claim.track->crates;
            if (std::find(names.begin(), names.end(), c.full_name) == names.end())
                names.push_back(c.full_name);
        }
    }
}

// The history's play counts by identity digest, so that no track's identity is spelled out.
using Counts =
    std::unordered_map<library::IdentityDigest, std::int64_t, library::IdentityDigestHash>;
Counts _observed_counts(const std::vector<library::HistoryEntry>& history) {
    Counts counts;
    for (const auto& [id, n] : observed_play_counts(history))
        if (auto d = library::parse_identity(id)) counts[*d] = n;
    return counts;
}

// One pass over the tracks for what the build does to each: whether it has a copy on an
// attached drive, its observed play count, and which crate entries it holds. Then the tracks
// with no attached copy are left out (unless that would leave nothing) and the crates attached.
// Returns the number left out.
std::int64_t _finish_tracks(TrackList& tracks, const std::unordered_set<std::int64_t>* connected,
                            const Counts* counts, const std::vector<library::Crate>& trusted) {
    Claims claims = _crate_assets(trusted);
    std::vector<char> on_drive(tracks.size(), 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        Track& t = *tracks[i];
        const bool attached = connected && _has_connected_copy(t, *connected);
        on_drive[i] = attached;
        kept += attached;
        if (counts) {
            auto it = counts->find(library::identities_of(t).track_id);
            t.play_count = it == counts->end() ? 0 : it->second;
        }
        if (claims.empty()) continue;
        auto claim = [&](std::int64_t asset) {
            if (auto it = claims.find(asset); it != claims.end()) it->second = {&t, attached};
        };
        if (t.merged_asset_ids.empty()) claim(t.serato_asset_id);
        for (auto id : t.merged_asset_ids) claim(id);
    }
    bool drop = connected != nullptr;
    if (connected && connected->empty()) {
        core::log_line(NO_CONNECTED_DRIVE_NOTE);
        drop = false;
    } else if (connected && kept == 0) {
        core::log_line(DRIVES_NOT_ATTACHED_NOTE);
        drop = false;
    }
    _attach_crates(trusted, claims, drop);
    if (!drop) return 0;
    const auto dropped = static_cast<std::int64_t>(tracks.size() - kept);
    std::size_t out = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (on_drive[i]) tracks[out++] = std::move(tracks[i]);
    tracks.resize(out);
    return dropped;
}

// Moved, not copied: a copy of every pointer would cost two counter updates per track.
template <class T>
std::vector<library::TrackPtr> _as_library(std::vector<std::shared_ptr<T>>&& v) {
    std::vector<library::TrackPtr> out;
    out.reserve(v.size());
    for (auto& t : v) out.push_back(std::move(t));
    return out;
}

}  // namespace

library::BridgedLibrary build(const std::optional<std::string>& path, bool connected_only,
                              bool trust_serato_play_counts, bool curated_crates_only) {
    TrackList tracks, streaming;
    std::unordered_set<std::int64_t> connected;
    std::vector<Crate> crates;
    std::vector<library::HistoryEntry> history;
    {
        auto lib = SeratoLibrary::open(path);
        if (!lib.locations().empty())
            core::log_line("  (" + describe_locations(lib.locations()) + ")");
        std::tie(tracks, streaming) = lib.local_and_streaming_track_ptrs();
        if (connected_only) connected = lib.connected_locations();
        crates = lib.crates();
        history = lib.history();
    }

    std::vector<library::Crate> all;
    all.reserve(crates.size());
    for (auto& c : crates) all.push_back(std::move(static_cast<library::Crate&>(c)));
    crates = {};
    std::vector<library::Crate> trusted;
    for (const auto& c : all)
        if (!curated_crates_only || c.is_curated()) trusted.push_back(c);
    const Counts counts = trust_serato_play_counts ? Counts{} : _observed_counts(history);
    const std::int64_t offline =
        _finish_tracks(tracks, connected_only ? &connected : nullptr,
                       trust_serato_play_counts ? nullptr : &counts, trusted);
    if (!streaming.empty())
        core::log_line("  (" +
                       library::with_separators(static_cast<std::int64_t>(streaming.size())) +
                       " streaming tracks: detectable when you play them, never suggested)");
    return library::BridgedLibrary(_as_library(std::move(tracks)), std::move(trusted),
                                   std::move(all), offline, std::move(history),
                                   _as_library(std::move(streaming)), 0);
}

}  // namespace tavelo::serato
