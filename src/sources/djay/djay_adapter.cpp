/*
 * Finds djay's library file, opens it read-only and turns rows of `database2` into plain records.
 * discover_db_path picks the file and open_db gives the connection that every reader takes, so
 * nothing is kept between calls. The readers go through rows in rowid order, pass the blob to a
 * record reader and drop rows without the values they need, except read_history_items, which keeps
 * incomplete items for its callers to check. history_entries joins the two sides: it indexes the
 * local tracks by artist_title_key, looks up each history item there, then sorts by session and
 * derives the end times.
 */
#include "sources/djay/djay_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "library/normalize.h"
#include "library/unicode_text.h"
#include "library/userdirs.h"

namespace fs = std::filesystem;

namespace tavelo::djay {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

using RowFn = std::function<void(std::int64_t rowid, const std::string& key, Bytes blob)>;

// Every row of one collection, by rowid. A NULL blob reads as empty.
void _for_each_row(core::Db& db, const char* collection, const RowFn& fn) {
    // The rowid order carries through to the vectors built from these rows, so callers may rely on
    // it.
    auto st =
        db.prepare("SELECT rowid, key, data FROM database2 WHERE collection = ? ORDER BY rowid");
    st.bind(1, collection);
    while (st.step()) {
        // Bytes is a view that owns nothing, so a callback must copy whatever it keeps beyond its
        // own call.
        const auto blob = st.get_blob(2);
        fn(st.get_int(0), st.get_text(1), Bytes(blob.data(), blob.size()));
    }
}

bool _is_file(const fs::path& p) {
    // The error_code overload makes a path that can't be examined count as "not a file" instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The first existing library file in one "djay" folder, by the three patterns in order.
std::optional<std::string> _in_djay_folder(const fs::path& dir) {
    // The two exact names win over any other folder with the same prefix, which is looked at only
    // when both fail.
    for (const char* sub : {"djay Media Library.djayMediaLibrary", "djay Media Library"}) {
        fs::path p = dir / sub / DB_FILE_NAME;
        if (_is_file(p)) return p.string();
    }
    std::vector<fs::path> matches;
    std::error_code ec;
    // An error ends the scan quietly, and the matches collected up to then still count.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("djay Media Library") && _is_file(it->path() / DB_FILE_NAME))
            matches.push_back(it->path() / DB_FILE_NAME);
    }
    if (matches.empty()) return std::nullopt;
    // Directory iteration has no defined order; sorting makes the same folder give the same file
    // on every run.
    std::sort(matches.begin(), matches.end());
    return matches.front().string();
}

}  // namespace

std::vector<fs::path> music_folders(const fs::path& home) {
    std::vector<fs::path> out;
    // An unset variable comes back absent, while one set to an empty text comes back as an empty
    // string.
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const fs::path base = home.empty() ? library::home_folder() : home;
    for (auto& p : library::user_folder_candidates("Music", base.string(), kWindows, env))
        out.emplace_back(p);
    return out;
}

namespace {

template <class Map>
auto _find(const Map& m, const typename Map::key_type& k)
    -> std::optional<typename Map::mapped_type> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// One query walks the tracks with their analysis, location and tempo rows. djay's files carry
// a unique index on (collection, key), so each look-up is one index seek; a key with several
// rows gives its first.
std::vector<DjayTrack> _local_tracks(core::Db& db) {
    // A track's blob names its genre only by UUID, so the names are loaded before the walk. With
    // emplace, the first row of a repeated key stays.
    std::unordered_map<std::string, std::string> genre_name;
    _for_each_row(db, GENRES, [&](std::int64_t, const std::string& key, Bytes blob) {
        if (auto name = read_genre_name(blob)) genre_name.emplace(key, std::move(*name));
    });
    // The index table may be missing. A literal NULL then takes its place in the query, which
    // keeps the column numbers the same and leaves every bpm absent.
    const bool has_bpm = db.has_table(BPM_INDEX_TABLE);
    auto one = [](const char* collection) {
        return std::string("(SELECT data FROM database2 WHERE collection = '") + collection +
               "' AND key = m.key ORDER BY rowid LIMIT 1)";
    };
    // Result columns, read by number below: 0 rowid, 1 key, 2 media item blob, 3 analysis blob, 4
    // location blob, 5 bpm. A new column belongs at the end, or the numbers in the loop must move
    // with it.
    auto st = db.prepare(
        "SELECT m.rowid, m.key, m.data, " + one(ANALYZED_DATA) + ", " + one(LOCATIONS) + ", " +
        (has_bpm ? std::string("(SELECT bpm FROM ") + BPM_INDEX_TABLE + " WHERE rowid = m.rowid)"
                 : std::string("NULL")) +
        " FROM database2 m WHERE m.collection = ? ORDER BY m.rowid");
    st.bind(1, MEDIA_ITEMS);
    std::vector<DjayTrack> out;
    while (st.step()) {
        const auto blob = st.get_blob(2);
        MediaItemValues v = read_media_item(Bytes(blob.data(), blob.size()));
        // Matching and display both need the two names, so an empty one counts the same as a
        // missing one.
        if (!v.title || v.title->empty() || !v.artist || v.artist->empty()) continue;
        DjayTrack t;
        t.uuid = st.get_text(1);
        t.title = std::move(*v.title);
        t.artist = std::move(*v.artist);
        t.bpm = st.opt_double(5);
        t.duration = v.duration;
        // The sub-select gives NULL when the track has no analysis row; the key index then stays
        // absent.
        if (!st.is_null(3)) {
            const auto a = st.get_blob(3);
            t.key_signature_index = key_signature_index(Bytes(a.data(), a.size()));
        }
        t.camelot_key = key_signature_index_to_camelot(t.key_signature_index);
        if (v.genre_count > 1)
            core::log_line("  (note: a track has " + std::to_string(v.genre_count) +
                           " genres, only using one -- multi-genre isn't fully handled, see "
                           "djay_adapter)");
        // A UUID without a readable genre row leaves the genre absent, not empty.
        if (v.genre_uuid) t.genre = _find(genre_name, *v.genre_uuid);
        if (!st.is_null(4)) {
            const auto l = st.get_blob(4);
            t.file_path = read_location_uri(Bytes(l.data(), l.size()));
        }
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

std::int64_t DjayHistoryEntry::duration() const {
    // Written as a negated "greater than" so that a NaN on either side, for which every comparison
    // is false, also gives 0. Otherwise the difference is cut to whole seconds: 100.2 to 105.9
    // gives 5.
    if (!end_time || !(*end_time > start_time)) return 0;
    const double d = std::floor(*end_time - start_time);
    // Far beyond any real set; a damaged time must not overflow the conversion.
    if (!(d < 9.0e18)) return 0;
    return static_cast<std::int64_t>(d);
}

std::string DjayHistoryEntry::display() const { return library::display_of(artist, title); }

std::optional<std::string> discover_db_path(const std::optional<std::string>& path) {
    // With a path given the folder list is never read, so the home folder need not be worked out.
    if (path) return discover_db_path(path, {});
    return discover_db_path(path, music_folders());
}

std::optional<std::string> discover_db_path(const std::optional<std::string>& path,
                                            const std::vector<fs::path>& music) {
    // A given path that is no longer a file gives absent and doesn't fall back to the search;
    // find_db_or_throw relies on this to tell its two failures apart.
    if (path) return _is_file(*path) ? path : std::nullopt;
    for (const auto& folder : music) {
        const fs::path dir = folder / DJAY_FOLDER;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        if (auto found = _in_djay_folder(dir)) return found;
    }
    return std::nullopt;
}

core::Db open_db(const std::string& path) {
    return core::Db(core::file_uri(path, "mode=ro"), core::Db::Mode::ReadOnly);
}

std::vector<DjayTrack> iter_tracks(core::Db& db, bool include_streaming) {
    std::vector<DjayTrack> out = _local_tracks(db);
    if (include_streaming)
        for (auto& t : iter_streaming_tracks(db)) out.push_back(std::move(t));
    return out;
}

std::vector<DjayTrack> iter_streaming_tracks(core::Db& db) {
    // Holds every media item key, also of rows that _local_tracks skips for a missing title or
    // artist, so such a row doesn't turn up as a streaming track instead.
    std::unordered_set<std::string> local;
    {
        auto st = db.prepare("SELECT key FROM database2 WHERE collection = ?");
        st.bind(1, MEDIA_ITEMS);
        while (st.step()) local.insert(st.get_text(0));
    }
    std::vector<DjayTrack> out;
    _for_each_row(db, TITLE_IDS, [&](std::int64_t, const std::string& key, Bytes blob) {
        if (local.count(key)) return;
        MediaItemValues v = read_media_item(blob);
        if (!v.title || !v.artist) return;
        DjayTrack t;
        t.uuid = key;
        t.title = std::move(*v.title);
        t.artist = std::move(*v.artist);
        t.duration = v.duration;
        // Streaming tracks get an empty genre, where a local track without one has it absent.
        // Their bpm, key and file path stay absent.
        t.genre = std::string();
        t.is_streaming = true;
        out.push_back(std::move(t));
    });
    return out;
}

std::vector<DjayPlaylist> read_playlists(core::Db& db) {
    std::vector<DjayPlaylist> out;
    _for_each_row(db, PLAYLISTS, [&](std::int64_t, const std::string& key, Bytes blob) {
        // Playlists directly below the root still carry its key as parent_uuid, so code that
        // follows parents must expect a key that isn't in this list.
        if (key == ROOT_PLAYLIST_KEY) return;
        PlaylistValues v = read_playlist(blob);
        if (!v.name) return;
        out.push_back({key, std::move(*v.name), std::move(v.parent_uuid)});
    });
    return out;
}

std::vector<DjayPlaylistItem> read_playlist_items(core::Db& db) {
    std::vector<DjayPlaylistItem> out;
    _for_each_row(db, PLAYLIST_ITEMS, [&](std::int64_t, const std::string&, Bytes blob) {
        PlaylistItemValues v = read_playlist_item(blob);
        // An item needs both ends of the link. Repeated links are kept, so a track listed twice in
        // a playlist appears twice.
        if (v.playlist_uuid && v.media_item_uuid)
            out.push_back({std::move(*v.playlist_uuid), std::move(*v.media_item_uuid)});
    });
    return out;
}

std::vector<DjayHistoryItem> read_history_items(core::Db& db) {
    std::vector<DjayHistoryItem> out;
    _for_each_row(db, HISTORY_ITEMS, [&](std::int64_t rowid, const std::string&, Bytes blob) {
        out.push_back({rowid, read_history_item(blob)});
    });
    return out;
}

std::string artist_title_key(std::string_view artist, std::string_view title) {
    // A NUL cannot appear in a blob string, so it separates the two without ambiguity.
    return library::detail::to_lower(artist) + '\0' + library::detail::to_lower(title);
}

std::vector<DjayHistoryEntry> history_entries(core::Db& db) {
    std::unordered_map<std::string, DjayTrack> by_name;
    for (auto& t : iter_tracks(db)) {
        // The key must be built before the next line moves the track away. When tracks share
        // artist and title, the later row replaces the earlier one, the same choice
        // observed_play_counts makes.
        std::string k = artist_title_key(t.artist, t.title);
        by_name.insert_or_assign(std::move(k), std::move(t));
    }
    std::vector<DjayHistoryEntry> out;
    for (auto& item : read_history_items(db)) {
        auto& v = item.values;
        if (!v.title || !v.artist || !v.session_uuid || !v.start_time) continue;
        auto it = by_name.find(artist_title_key(*v.artist, *v.title));
        // Items that match no local track, such as streaming titles, get no entry.
        if (it == by_name.end()) continue;
        const DjayTrack& t = it->second;
        DjayHistoryEntry e;
        e.rowid = item.rowid;
        e.track_id = t.uuid;
        // Artist, title and match key come from the history item's own text; genre, key and bpm
        // come from the matched track, with absent genre or key turned into an empty string.
        e.match_key = library::make_match_key(*v.artist, *v.title);
        e.artist = *v.artist;
        e.title = *v.title;
        e.genre = t.genre.value_or("");
        e.key = t.camelot_key.value_or("");
        e.bpm = t.bpm;
        e.session_id = *v.session_uuid;
        e.start_time = *v.start_time;
        out.push_back(std::move(e));
    }
    // Items arrive by rowid and the sort is stable, so entries of one session with equal start
    // times stay in rowid order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.session_id != b.session_id) return a.session_id < b.session_id;
        return a.start_time < b.start_time;
    });
    // An entry ends where the next entry of its session starts: starts 100 and 340 give the first
    // an end of 340 and a duration of 240. The last of a session has no end, so its duration is 0.
    // The test is `i + 1 < size` because `size - 1` would wrap around on an empty list.
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i + 1].session_id == out[i].session_id) out[i].end_time = out[i + 1].start_time;
    return out;
}

library::HistoryEntry to_history_entry(const DjayHistoryEntry& e) {
    library::HistoryEntry h;
    h.history_id = e.rowid;
    h.session_id = e.session_id;
    h.track_id = e.track_id;
    h.match_key = e.match_key;
    h.artist = e.artist;
    h.title = e.title;
    h.genre = e.genre;
    // The Camelot code fills both key fields of the common record.
    h.camelot = e.key;
    h.key = e.key;
    h.bpm = e.bpm;
    h.deck = e.deck;
    h.start_time = e.start_time;
    h.end_time = e.end_time;
    h.duration = e.duration();
    h.played = e.played;
    return h;
}

}  // namespace tavelo::djay
