/*
 * Turns rows of the master database into tracks and crates. iter_tracks and track_by_id run the
 * same SELECT, read each row by column position with read_content, and leave it to _track_from_row
 * to decide whether the row counts as a track. iter_crates loads the playlists and their entries
 * in two queries and joins them in memory. It keeps only entries whose content ID is in the
 * caller's playable set, so the tracks have to be read and filtered before the crates.
 */
#include "sources/rekordbox/rekordbox_adapter.h"

#include <charconv>
#include <unordered_map>

#include "library/crate_path.h"
#include "library/normalize.h"
#include "library/unicode_text.h"
#include "sources/rekordbox/content_row.h"

namespace tavelo::rekordbox {
namespace {

bool _is_streaming(const ContentRow& c) {
    return c.ext_info && c.ext_info->find(STREAMING_MARK) != std::string::npos;
}

std::optional<RekordboxTrack> _track_from_row(const ContentRow& c, bool include_streaming) {
    // Title and length are tested before anything reads them, which is what allows the plain
    // dereferences below. A row with no length or no file path is refused like a too-short one.
    if (!c.has_title() || !c.length || *c.length < library::MIN_TRACK_SECONDS || !c.folder_path ||
        c.folder_path->empty())
        return std::nullopt;
    const bool streaming = _is_streaming(c);
    if (streaming && !include_streaming) return std::nullopt;
    RekordboxTrack t;
    t.id = c.id;
    t.title = *c.title;
    t.artist = c.artist;
    t.genre = c.genre;
    if (c.key_name) t.camelot_key = library::normalize_key(*c.key_name);
    t.bpm = c.bpm();
    t.duration = static_cast<double>(*c.length);
    t.file_path = c.folder_path;
    t.play_count = c.play_count.value_or(0);
    t.is_streaming = streaming;
    return t;
}

// `where` is pasted in as SQL after the joins, so it must begin with a space; values belong in
// bound parameters. Ordering by rowid keeps the track order the same from one read to the next.
std::string _content_query(const char* where = "") {
    return std::string("SELECT ") + CONTENT_COLUMNS + " FROM djmdContent c" + CONTENT_JOINS +
           where + " ORDER BY c.rowid";
}

// A whole number written the usual way, or absent.
std::optional<std::string> _canonical_id(const std::string& s) {
    std::int64_t v = 0;
    const char* end = s.data() + s.size();
    auto r = std::from_chars(s.data(), end, v);
    // Comparing ptr with end refuses trailing characters, so "12a" is absent, and so is a number
    // too large for 64 bits. "007" comes back as "7".
    if (s.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return std::to_string(v);
}

struct PlaylistRow {
    std::string id, name;
    std::optional<std::string> parent;  // absent for none, "0" or "root"
    bool is_folder = false;
};

std::vector<PlaylistRow> _playlists(core::Db& db) {
    std::vector<PlaylistRow> out;
    auto st = db.prepare("SELECT ID, ParentID, Name, Attribute FROM djmdPlaylist ORDER BY rowid");
    while (st.step()) {
        auto name = st.opt_text(2);
        // A playlist without a name is dropped. Its children then have an unknown parent, so their
        // full names start at the child itself.
        if (!name || name->empty()) continue;
        PlaylistRow p{st.get_text(0), *name};
        // Null, empty and "0" leave the parent absent, while "root" is stored as it is and ends
        // the chain in _full_name.
        if (auto parent = st.opt_text(1); parent && !parent->empty() && *parent != "0")
            p.parent = *parent;
        // An absent attribute compares unequal to the constant, so a NULL makes an ordinary
        // playlist.
        p.is_folder = st.opt_int(3) == FOLDER_ATTRIBUTE;
        out.push_back(std::move(p));
    }
    return out;
}

// Names from the top down, joined; stops at a loop, an unknown parent, the root, or after
// MAX_PLAYLIST_DEPTH names.
std::string _full_name(const PlaylistRow& p,
                       const std::unordered_map<std::string, const PlaylistRow*>& by_id) {
    return library::crate_path(
        &p,
        [&](const PlaylistRow& row) -> const PlaylistRow* {
            if (!row.parent || *row.parent == "root") return nullptr;
            auto it = by_id.find(*row.parent);
            return it == by_id.end() ? nullptr : it->second;
        },
        [](const PlaylistRow& row) -> const std::string& { return row.name; }, CRATE_PATH_SEPARATOR,
        MAX_PLAYLIST_DEPTH);
}

}  // namespace

std::optional<double> ContentRow::bpm() const {
    // Zero counts as no tempo, not as a tempo of 0. A stored 12850 gives 128.5.
    if (!bpm_hundredths || *bpm_hundredths == 0) return std::nullopt;
    return static_cast<double>(*bpm_hundredths) / 100.0;
}

std::optional<ContentRow> read_content(const core::Stmt& st, int first) {
    // A LEFT JOIN that matched nothing leaves the ID null, and that is how the history queries
    // learn that a row has no content. The offsets below must follow the column order of
    // CONTENT_COLUMNS.
    if (st.is_null(first)) return std::nullopt;
    ContentRow c;
    c.id = st.get_text(first);
    c.title = st.opt_text(first + 1);
    c.length = st.opt_int(first + 2);
    c.folder_path = st.opt_text(first + 3);
    c.ext_info = st.opt_text(first + 4);
    c.bpm_hundredths = st.opt_int(first + 5);
    c.play_count = st.opt_int(first + 6);
    c.key_name = st.opt_text(first + 7);
    c.artist = st.get_text(first + 8);
    c.genre = st.get_text(first + 9);
    return c;
}

std::string RekordboxTrack::display() const { return library::display_of(artist, title); }

std::string RekordboxCrate::category() const {
    // The size counts playable entries only, so the category can change with the set given to
    // iter_crates.
    return library::classify_crate(name, static_cast<long long>(size()));
}

bool RekordboxCrate::is_curated() const {
    // Testing the full name also rules out playlists that merely sit inside a folder with such a
    // name.
    if (library::detail::to_lower(full_name).find("smartlist") != std::string::npos) return false;
    return library::is_curated_category(category());
}

std::vector<RekordboxTrack> iter_tracks(MasterDb& db, bool include_streaming,
                                        SkippedRows* skipped) {
    std::vector<RekordboxTrack> out;
    auto st = db.db().prepare(_content_query());
    while (st.step()) {
        auto c = read_content(st, 0);
        if (!c) continue;
        // Of the refused rows only those with a known short length are counted. One refused for
        // another reason, such as a missing path, leaves `skipped` unchanged.
        if (auto t = _track_from_row(*c, include_streaming))
            out.push_back(std::move(*t));
        else if (skipped && c->length && *c->length < library::MIN_TRACK_SECONDS)
            ++skipped->too_short;
    }
    return out;
}

std::optional<RekordboxTrack> track_by_id(MasterDb& db, const std::string& content_id) {
    auto id = _canonical_id(content_id);
    if (!id) return std::nullopt;
    auto st = db.db().prepare(_content_query(" WHERE c.ID = ?1"));
    st.bind(1, *id);
    if (!st.step()) return std::nullopt;
    auto c = read_content(st, 0);
    // Streaming tracks are let through here, but the title, length and path rules still apply, so
    // an existing ID can give nothing.
    return c ? _track_from_row(*c, true) : std::nullopt;
}

std::vector<RekordboxCrate> iter_crates(MasterDb& db,
                                        const std::unordered_set<std::string>& playable_ids) {
    const auto playlists = _playlists(db.db());
    // The pointers lead into `playlists`, which must stay alive and unresized while by_id is in
    // use.
    std::unordered_map<std::string, const PlaylistRow*> by_id;
    for (const auto& p : playlists) by_id.emplace(p.id, &p);

    std::unordered_map<std::string, std::vector<std::string>> entries;
    auto st = db.db().prepare(
        "SELECT PlaylistID, ContentID FROM djmdSongPlaylist ORDER BY TrackNo, rowid");
    while (st.step()) {
        auto content = st.opt_text(1);
        // The query order makes each list follow TrackNo. A track entered twice in a playlist
        // stays twice and counts twice in size().
        if (content && playable_ids.count(*content))
            entries[st.get_text(0)].push_back(std::move(*content));
    }

    std::vector<RekordboxCrate> out;
    out.reserve(playlists.size());
    // Folders and playlists with no playable entry still become crates, with an empty track list.
    for (const auto& p : playlists) {
        RekordboxCrate c{p.name, _full_name(p, by_id)};
        c.kind = p.is_folder ? "folder" : "crate";
        if (auto it = entries.find(p.id); it != entries.end()) c.track_ids = std::move(it->second);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tavelo::rekordbox
