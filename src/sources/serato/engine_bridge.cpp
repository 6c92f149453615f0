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
    if (t.location_id && connected.count(*t.location_id)) return true;
    return std::any_of(t.locations.begin(), t.locations.end(),
                       [&](std::int64_t l) { return connected.count(l) > 0; });
}

// Keeps tracks with a copy on an attached drive; returns the number left out.
std::int64_t _keep_connected(TrackList& tracks, const std::unordered_set<std::int64_t>& connected) {
    if (connected.empty()) {
        core::log_line(NO_CONNECTED_DRIVE_NOTE);
        return 0;
    }
    TrackList kept;
    for (auto& t : tracks)
        if (_has_connected_copy(*t, connected)) kept.push_back(t);
    if (kept.empty()) {
        core::log_line(DRIVES_NOT_ATTACHED_NOTE);
        return 0;
    }
    auto dropped = static_cast<std::int64_t>(tracks.size() - kept.size());
    tracks = std::move(kept);
    return dropped;
}

void _attach_crates(const TrackList& tracks, const std::vector<library::Crate>& trusted) {
    std::unordered_map<std::int64_t, Track*> by_asset;
    by_asset.reserve(tracks.size() * 2);
    for (const auto& t : tracks) {
        if (t->merged_asset_ids.empty()) by_asset[t->serato_asset_id] = t.get();
        for (auto id : t->merged_asset_ids) by_asset[id] = t.get();
    }
    for (const auto& c : trusted) {
        if (c.full_name.empty()) continue;
        for (const auto& key : c.track_ids) {
            if (!key.is_int()) continue;
            auto it = by_asset.find(key.as_int());
            if (it == by_asset.end()) continue;
            auto& names = it->second->crates;
            if (std::find(names.begin(), names.end(), c.full_name) == names.end())
                names.push_back(c.full_name);
        }
    }
}

template <class T>
std::vector<library::TrackPtr> _as_library(const std::vector<std::shared_ptr<T>>& v) {
    return {v.begin(), v.end()};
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

    std::int64_t offline = connected_only ? _keep_connected(tracks, connected) : 0;

    std::vector<library::Crate> all;
    all.reserve(crates.size());
    for (auto& c : crates) all.push_back(std::move(static_cast<library::Crate&>(c)));
    crates = {};
    std::vector<library::Crate> trusted;
    for (const auto& c : all)
        if (!curated_crates_only || c.is_curated()) trusted.push_back(c);
    _attach_crates(tracks, trusted);

    if (!trust_serato_play_counts) {
        auto counts = observed_play_counts(history);
        for (auto& t : tracks) {
            auto it = counts.find(t->track_id());
            t->play_count = it == counts.end() ? 0 : it->second;
        }
    }
    if (!streaming.empty())
        core::log_line("  (" + library::with_separators(static_cast<std::int64_t>(streaming.size())) +
                       " streaming tracks: detectable when you play them, never suggested)");
    return library::BridgedLibrary(_as_library(tracks), std::move(trusted), std::move(all),
                                   offline, std::move(history), _as_library(streaming), 0);
}

}  // namespace tavelo::serato
