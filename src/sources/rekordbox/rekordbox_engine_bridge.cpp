/*
 * Builds the common library in one pass over an open master database. Tracks are first divided
 * into streaming and local ones, and the local ones are then filtered by whether their drive is
 * attached. The IDs that remain form the playable set, which limits both the play counts and the
 * crate entries, so that filter has to come first. Crate names are written into the track objects
 * before the tracks are moved into the result.
 */
#include "sources/rekordbox/rekordbox_engine_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "library/library_command.h"
#include "library/now_playing.h"

namespace tavelo::rekordbox {
namespace {

library::Crate _to_crate(const RekordboxCrate& c) {
    std::vector<library::TrackKey> ids(c.track_ids.begin(), c.track_ids.end());
    auto crate = library::make_crate(c.name, std::move(ids), c.kind, c.full_name);
    // The crate carries this verdict along, so the smart list rule, which needs the adapter's own
    // type, is settled here.
    crate.never_curated_by_source = !c.is_curated();
    return crate;
}

void _attach_crates(const std::vector<library::TrackPtr>& tracks,
                    const std::vector<RekordboxCrate>& trusted) {
    // The raw pointers stay valid because `tracks` holds the shared owners, and writing through
    // them changes the caller's tracks.
    std::unordered_map<std::string, library::EngineTrack*> by_id;
    for (const auto& t : tracks) by_id.emplace(t->id.text(), t.get());
    for (const auto& c : trusted)
        for (const auto& id : c.track_ids) {
            auto it = by_id.find(id);
            if (it == by_id.end()) continue;
            auto& names = it->second->crates;
            // A playlist may hold a track twice, and two playlists may share a full name; either
            // way the name is added once.
            if (std::find(names.begin(), names.end(), c.full_name) == names.end())
                names.push_back(c.full_name);
        }
}

}  // namespace

// The row's own play_count is not carried over; build fills that field from the song history.
library::TrackPtr to_engine_track(const RekordboxTrack& t) {
    auto e = std::make_shared<library::EngineTrack>();
    e->id = library::TrackKey(t.id);
    e->artist = t.artist;
    e->title = t.title;
    e->genre = t.genre;
    e->bpm = t.bpm;
    e->camelot = t.camelot_key.value_or("");
    // Fractions are cut off, so 215.9 becomes 215. A value under one second leaves duration_s at
    // its default.
    if (t.duration && std::floor(*t.duration) > 0)
        e->duration_s = static_cast<std::int64_t>(std::floor(*t.duration));
    e->file_path = t.file_path;
    return e;
}

std::unique_ptr<library::BridgedLibrary> build(const BuildOptions& o) {
    std::error_code ec;
    // Checked before opening, so a picked file that has gone gets this message and not an error
    // from MasterDb.
    if (o.path && !std::filesystem::is_regular_file(*o.path, ec))
        throw library::NotFound("the Rekordbox library file you picked isn't there any more: " +
                                *o.path);
    auto db = open_db(o.path, o.passphrase, o.home);

    std::vector<library::TrackPtr> local, streaming;
    for (const auto& t : iter_tracks(*db, true))
        (t.is_streaming ? streaming : local).push_back(to_engine_track(t));

    auto split = library::split_by_live_drive(
        local, [](const library::EngineTrack& t) { return t.file_path; }, o.connected_only);
    // The total takes in both kinds of left-out track; the missing ones are also passed on
    // separately below.
    const std::int64_t offline = split.unattached + split.missing;

    std::unordered_set<std::string> playable;
    for (const auto& t : split.kept) playable.insert(t->id.text());
    const auto counts = observed_play_counts(*db, playable);
    for (auto& t : split.kept) {
        auto it = counts.find(t->id.text());
        // A track never seen in the history gets an explicit zero.
        t->play_count = it == counts.end() ? 0 : it->second;
    }

    const auto crates = iter_crates(*db, playable);
    std::vector<RekordboxCrate> trusted_rows;
    std::vector<library::Crate> all, trusted;
    for (const auto& c : crates) {
        all.push_back(_to_crate(c));
        if (c.is_curated()) {
            trusted_rows.push_back(c);
            trusted.push_back(all.back());
        }
    }
    // This must come before split.kept is moved from below. Only curated crates put their names on
    // tracks.
    _attach_crates(split.kept, trusted_rows);

    // The history argument is an empty vector, since this build does not call history_entries.
    return std::make_unique<library::BridgedLibrary>(
        std::move(split.kept), std::move(trusted), std::move(all), offline,
        std::vector<library::HistoryEntry>{}, std::move(streaming), split.missing);
}

std::string library_report(const library::BridgedLibrary& lib, double build_seconds) {
    std::string report = lib.report();
    char took[32];
    std::snprintf(took, sizeof took, "  (%.1fs)", build_seconds);
    // The time goes at the end of the first line, or of the whole text when there is no line feed:
    // "A\nB" built in 2.3 seconds becomes "A  (2.3s)\nB".
    const auto first_end = report.find('\n');
    report.insert(first_end == std::string::npos ? report.size() : first_end, took);
    std::string out = report + "\n";
    out += library::crate_summary_text(lib.all_crates()) + "\n";
    out += library::play_counts_text(lib.all_tracks(), false) + "\n";
    return out;
}

}  // namespace tavelo::rekordbox
