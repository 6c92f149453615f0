/*
 * Builds the common library from djay's records and writes text reports about it. build does the
 * main work: it locates and opens the file, reads the tracks, splits them by whether their files
 * can be reached, then counts plays and forms crates from the kept tracks alone. Tracks are shared
 * pointers, so play counts set on them are seen by everything that holds them. live_lookup is a
 * separate path that opens its own connection and searches only the streaming tracks.
 */
#include "sources/djay/djay_engine_bridge.h"

#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "library/crate_path.h"
#include "library/library_command.h"
#include "library/normalize.h"
#include "library/now_playing.h"

namespace tavelo::djay {

namespace {

// Bounds the walk from a playlist up to its top, since damaged data could make two playlists each
// other's parent and such a chain has no end.
constexpr int MAX_PARENT_STEPS = 32;

std::optional<std::int64_t> _whole_seconds(std::optional<double> d) {
    // Converting a NaN, an infinity or a number beyond the int64 range is undefined, so these are
    // turned away before the cast.
    if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.0e18) return std::nullopt;
    const auto s = static_cast<std::int64_t>(*d);  // cut toward zero
    // A length that cuts to zero counts as unknown: 245.9 gives 245, but 0.4 gives absent.
    if (s == 0) return std::nullopt;
    return s;
}

// "A > B > C": the names from the top playlist down to this one.
std::string _full_name(const DjayPlaylist& pl,
                       const std::unordered_map<std::string, const DjayPlaylist*>& by_uuid) {
    return library::crate_path(
        &pl,
        [&](const DjayPlaylist& p) -> const DjayPlaylist* {
            // The path starts at the playlist below the root. A parent that isn't in the map, for
            // instance one dropped for having no name, ends the walk in the same way.
            if (!p.parent_uuid || *p.parent_uuid == ROOT_PLAYLIST_KEY) return nullptr;
            auto it = by_uuid.find(*p.parent_uuid);
            return it == by_uuid.end() ? nullptr : it->second;
        },
        [](const DjayPlaylist& p) -> const std::string& { return p.name; }, " > ",
        MAX_PARENT_STEPS);
}

std::string _fixed(double v, int decimals) {
    // snprintf never writes past the buffer; a number with more than 63 characters is cut short.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string _number(std::optional<double> v) {
    if (!v) return "-";
    char buf[64];
    // %g keeps six significant digits and drops trailing zeros: 128.0 prints as "128", 127.9964 as
    // "127.996".
    std::snprintf(buf, sizeof buf, "%g", *v);
    return buf;
}

}  // namespace

std::string find_db_or_throw(const std::optional<std::string>& path_override) {
    auto found = discover_db_path(path_override);
    if (found) return *found;
    // A picked path is never replaced by a search, so a failure here concerns that one file and
    // the message names it.
    if (path_override) throw library::NotFound(PICKED_FILE_GONE + *path_override);
    throw library::NotFound(NOT_FOUND_MESSAGE);
}

// Takes the track by value so its strings can be moved out: a caller that is done with the track
// moves it in, while one holding a const track passes a copy.
library::TrackPtr to_engine_track(DjayTrack t) {
    return std::make_shared<library::EngineTrack>(library::EngineTrack{
        .id = library::TrackKey(std::move(t.uuid)),
        .artist = std::move(t.artist),
        .title = std::move(t.title),
        .genre = std::move(t.genre).value_or(""),
        .bpm = t.bpm,
        .camelot = std::move(t.camelot_key).value_or(""),
        .duration_s = _whole_seconds(t.duration),
        .file_path = std::move(t.file_path),
    });
}

std::unordered_map<std::string, std::int64_t> observed_play_counts(
    const std::vector<DjayHistoryItem>& items, const std::vector<library::TrackPtr>& tracks) {
    // Only names that were played need a track; the later track of a name wins.
    std::unordered_map<std::string, const library::EngineTrack*> track_by_name;
    // The first pass enters each played name with no track, and the second fills in tracks for
    // those names only. A name still null afterwards was played but has no track here.
    for (const auto& item : items)
        if (item.values.title && item.values.artist)
            track_by_name.emplace(artist_title_key(*item.values.artist, *item.values.title),
                                  nullptr);
    for (const auto& t : tracks) {
        auto it = track_by_name.find(artist_title_key(t->artist, t->title));
        // Plain pointers are enough, as `tracks` keeps the objects alive for the whole call.
        if (it != track_by_name.end()) it->second = t.get();
    }
    std::unordered_map<std::string, std::int64_t> counts;
    const library::EngineTrack* last = nullptr;
    for (const auto& item : items) {
        const auto& v = item.values;
        if (!v.title || !v.artist) continue;
        auto it = track_by_name.find(artist_title_key(*v.artist, *v.title));
        // Items must come in play order, because a repeat of the last counted track isn't counted
        // again: A, A, B, A gives A 2 and B 1. An item without a track leaves `last` as it was, so
        // A, unknown, A counts A once.
        if (it == track_by_name.end() || !it->second || it->second == last) continue;
        // Only tracks with a play get an entry; the caller has to read a missing id as 0.
        ++counts[it->second->id.text()];
        last = it->second;
    }
    return counts;
}

std::vector<library::Crate> build_crates(const std::vector<DjayPlaylist>& playlists,
                                         const std::vector<DjayPlaylistItem>& items,
                                         const std::vector<library::TrackPtr>& kept) {
    std::unordered_map<std::string, const DjayPlaylist*> by_uuid;
    // The map points into `playlists`, which must stay unchanged while crates are made. For a
    // repeated uuid the first playlist is kept.
    for (const auto& pl : playlists) by_uuid.emplace(pl.uuid, &pl);
    std::unordered_set<std::string> kept_ids;
    for (const auto& t : kept) kept_ids.insert(t->id.text());
    std::unordered_map<std::string, std::vector<library::TrackKey>> lists;
    // Links to tracks outside `kept` are dropped, and the rest keep their item order within each
    // playlist.
    for (const auto& item : items)
        if (kept_ids.count(item.media_item_uuid))
            lists[item.playlist_uuid].emplace_back(item.media_item_uuid);
    std::vector<library::Crate> out;
    out.reserve(playlists.size());
    // Every playlist gives a crate, even when none of its tracks were kept, so crates and
    // playlists match one to one in order.
    for (const auto& pl : playlists) {
        auto it = lists.find(pl.uuid);
        std::vector<library::TrackKey> ids;
        if (it != lists.end()) ids = it->second;
        out.push_back(
            library::make_crate(pl.name, std::move(ids), "crate", _full_name(pl, by_uuid)));
    }
    return out;
}

std::unique_ptr<library::BridgedLibrary> build(bool connected_only,
                                               const std::optional<std::string>& path_override) {
    const std::string path = find_db_or_throw(path_override);
    core::Db db = open_db(path);
    std::vector<DjayTrack> streaming = iter_streaming_tracks(db);
    // Called without streaming tracks: the two groups are handed to the library separately, and
    // only local ones go through the drive split.
    std::vector<DjayTrack> local = iter_tracks(db);

    std::vector<library::TrackPtr> raw;
    raw.reserve(local.size());
    for (auto& t : local) raw.push_back(to_engine_track(std::move(t)));
    auto split = library::split_by_live_drive(
        raw,
        [](const library::EngineTrack& t) -> std::optional<std::string> {
            // Without a stored location there is no path to test, and the split is told so by an
            // absent value.
            if (!t.file_path) return std::nullopt;
            return file_uri_to_path(*t.file_path);
        },
        connected_only);
    std::vector<library::TrackPtr>& kept = split.kept;

    // Counting after the split means that, where two tracks share a name, only a kept one can
    // receive the plays.
    const auto counts = observed_play_counts(read_history_items(db), kept);
    for (auto& t : kept) {
        auto it = counts.find(t->id.text());
        t->play_count = it == counts.end() ? 0 : it->second;
    }

    std::vector<library::Crate> all =
        build_crates(read_playlists(db), read_playlist_items(db), kept);
    // Needs `kept` and `all` complete, so it has to run before both are moved into the result.
    std::vector<library::Crate> trusted = library::curated_onto_tracks(kept, all);

    std::vector<library::TrackPtr> stream;
    stream.reserve(streaming.size());
    for (auto& t : streaming) stream.push_back(to_engine_track(std::move(t)));
    // Tracks left out are passed twice: first as the total of unattached and missing, last as
    // missing alone. With 3 unattached and 2 missing that is 5 and 2. The history list is passed
    // empty.
    return std::make_unique<library::BridgedLibrary>(
        std::move(kept), std::move(trusted), std::move(all), split.unattached + split.missing,
        std::vector<library::HistoryEntry>{}, std::move(stream), split.missing);
}

library::TrackPtr live_lookup(const std::string& path, const std::string& artist,
                              const std::string& title) {
    core::Db db = open_db(path);
    const std::string wanted = library::make_match_key(artist, title);
    // Both sides go through make_match_key, so the names are compared in normalized form. The
    // first match in row order wins, and no match gives null.
    for (const auto& t : iter_streaming_tracks(db))
        if (library::make_match_key(t.artist, t.title) == wanted) return to_engine_track(t);
    return nullptr;
}

std::string library_report(const library::BridgedLibrary& lib, double build_seconds) {
    std::string out = lib.report() + "  (" + _fixed(build_seconds, 1) + "s)\n";
    out += library::crate_summary_text(lib.all_crates()) + "\n";
    out += library::play_counts_text(lib.all_tracks(), false) + "\n";
    return out;
}

std::string check_report(core::Db& db) {
    std::string out;
    const auto tracks = iter_tracks(db);
    std::size_t b = 0, d = 0, c = 0, k = 0, g = 0, p = 0;
    for (const auto& t : tracks) {
        // has_value() adds 1 or 0, so each sum is the number of tracks that have the field. A
        // genre that is present but empty would count too.
        b += t.bpm.has_value();
        d += t.duration.has_value();
        c += t.camelot_key.has_value();
        k += t.key_signature_index.has_value();
        g += t.genre.has_value();
        p += t.file_path.has_value();
    }
    out += std::to_string(tracks.size()) + " tracks -- " + std::to_string(b) + " with bpm, " +
           std::to_string(d) + " with duration, " + std::to_string(c) + " with camelot_key, " +
           std::to_string(k) + " with djay's own key-signature-index, " + std::to_string(g) +
           " with genre, " + std::to_string(p) + " with resolved file path\n\n";
    // Shows at most five tracks as a sample, fewer when the library is smaller; absent values
    // print as "-".
    for (std::size_t i = 0; i < tracks.size() && i < 5; ++i) {
        const auto& t = tracks[i];
        out += "  " + t.artist + " - " + t.title + "  [" + t.genre.value_or("-") +
               "]  bpm=" + _number(t.bpm) +
               "  duration=" + (t.duration ? _fixed(*t.duration, 1) + "s" : std::string("-")) +
               "  key=" + t.camelot_key.value_or("-") + "\n";
        out += "    " + t.file_path.value_or("-") + "\n";
    }
    return out;
}

}  // namespace tavelo::djay
