/*
 * Merges one or several Engine databases and the play histories beside them into a single common
 * library. `build` picks the sources, reads each in turn into a shared Gathered, then adds play
 * counts and curated data and moves the lists into the result. A source's position in the list
 * becomes the prefix of its track ids, which is how playlists find their tracks again. Plays are
 * joined to tracks through identities instead of row ids. The remaining functions detect changes
 * in the unit cache and supply history without building a library.
 */
#include "sources/engine_dj/enginedj_bridge.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "library/now_playing.h"

namespace tavelo::engine_dj {
namespace fs = std::filesystem;

namespace {

// One m.db to read, with its history beside it.
struct Source {
    std::string db_path;
    std::string hm_db_path;
    bool from_unit = false;
};

bool _is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && !ec;
}

std::string _hm_beside(const std::string& db_path) {
    return (fs::path(db_path).parent_path() / HISTORY_DB_NAME).string();
}

// The history path is filled in whether or not hm.db exists, since `history_entries` returns
// nothing for an absent file. The order is the sorted one of `unit_sources`, and the track id
// prefixes follow from it: a new folder that sorts earlier shifts the prefixes of those after it.
std::vector<Source> _unit_sources(const fs::path& unit_cache) {
    std::vector<Source> out;
    for (const auto& dir : unit_sources(unit_cache))
        out.push_back({(dir / LIBRARY_DB_NAME).string(), (dir / HISTORY_DB_NAME).string(), true});
    return out;
}

// A chosen place that holds no library throws, while no choice and nothing found gives an empty
// list, from which `build` makes an empty library. The unit cache is tested first because its
// databases lie one per sub-folder and are listed by `unit_sources`, not by `discover_db_path`.
std::vector<Source> _sources(const BuildOptions& o) {
    if (o.db_path_override && is_unit_cache(*o.db_path_override, o.unit_cache)) {
        auto sources = _unit_sources(o.unit_cache);
        if (sources.empty()) throw library::NotFound(EMPTY_UNIT_CACHE_MESSAGE);
        return sources;
    }
    auto found = discover_db_path(o.db_path_override);
    if (!found && o.db_path_override)
        throw library::NotFound("No Engine DJ library found at " + *o.db_path_override);
    if (!found) return {};
    return {{*found, _hm_beside(*found), false}};
}

// Everything the sources add up to, before the library is made.
struct Gathered {
    std::vector<library::TrackPtr> tracks;
    std::vector<library::TrackPtr> streaming;
    std::vector<library::Crate> crates;
    // Includes the missing files: 3 on unattached drives and 2 missing give offline 5 and missing
    // 2.
    std::int64_t offline = 0;
    std::int64_t missing = 0;
    std::vector<EngineHistoryEntry> history;
    // The same plays as `history`, each paired with the drive name or source label it is grouped
    // under.
    std::vector<std::pair<std::string, EngineHistoryEntry>> labelled;
};

library::TrackPtr _track(std::size_t n, EngineRawTrack&& raw) {
    auto t = std::make_shared<EngineDJTrack>();
    // The "n:id" form must match the prefix built in `_read_source`, or playlists would lose their
    // members. Row 42 of the second source becomes "1:42".
    t->id = std::to_string(n) + ":" + std::to_string(raw.id);
    t->artist = std::move(raw.artist);
    t->title = std::move(raw.title);
    t->genre = std::move(raw.genre);
    t->bpm = raw.bpm;
    t->camelot = std::move(raw.camelot);
    t->duration_s = raw.duration_s;
    t->file_path = std::move(raw.file_path);
    return t;
}

void _read_source(std::size_t n, const Source& s, bool connected_only, Gathered& g) {
    std::vector<EngineCrate> playlists;
    std::vector<library::TrackPtr> files;
    // Runs parallel to `files`: the drive check below looks results up by index, so both must grow
    // together.
    std::vector<std::optional<bool>> found;  // per file track
    {
        core::Db db = open_db(s.db_path);
        // Must come before the queries, which would otherwise fail on missing columns instead of
        // giving the message about upgrading.
        check_layout(db, s.db_path);
        for (auto& raw : iter_tracks(db, s.db_path, true)) {
            if (raw.is_streaming) {
                g.streaming.push_back(_track(n, std::move(raw)));
            } else {
                found.push_back(raw.file_found);
                files.push_back(_track(n, std::move(raw)));
            }
        }
        playlists = iter_crates(db);
    }
    // The database is closed by now, so it isn't held open during the drive check. Unit sources
    // pass false because their files are on drives plugged into the unit, not into this computer.
    // The last callback hands over what `iter_tracks` already learned about each file.
    auto split = library::split_by_live_drive(
        files, [](const library::EngineTrack& t) { return t.file_path; },
        s.from_unit ? false : connected_only, library::LIVE_DRIVE_SWEEP_BUDGET_S,
        core::system_clock(), [&](std::size_t i) { return found[i]; });
    g.offline += split.unattached + split.missing;
    g.missing += split.missing;

    std::unordered_set<library::TrackKey> kept;
    for (const auto& t : split.kept) kept.insert(t->id);
    const std::string prefix = std::to_string(n) + ":";
    for (const auto& p : playlists) {
        std::vector<library::TrackKey> members;
        for (auto id : p.track_ids) {
            library::TrackKey key(prefix + std::to_string(id));
            // Entries for streaming tracks and for files dropped by the drive check fall out here,
            // the rest keeping their order. With rows 3 and 5 listed and 5 offline, source 0
            // yields just "0:3"; a playlist left with no members is not added.
            if (kept.count(key)) members.push_back(std::move(key));
        }
        if (!members.empty())
            g.crates.push_back(
                library::make_crate(p.name, std::move(members), "crate", p.full_name));
    }
    g.tracks.insert(g.tracks.end(), split.kept.begin(), split.kept.end());

    const std::string label = stick_label(s.db_path, s.from_unit);
    for (auto& e : history_entries(s.hm_db_path)) {
        // The copy has to be made before the next line moves the play away.
        g.labelled.emplace_back(e.drive.empty() ? label : e.drive, e);
        g.history.push_back(std::move(e));
    }
}

// Repeated entries of one track in a row count once. Keyed by the identity's digest.
std::unordered_map<library::IdentityDigest, std::int64_t, library::IdentityDigestHash> _play_counts(
    std::vector<EngineHistoryEntry> h) {
    // Sorts the by-value copy, so the caller's history keeps its reading order. List ids compare
    // as text, putting "10" before "9".
    std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) {
        if (a.session_id != b.session_id) return a.session_id < b.session_id;
        return a.start_time < b.start_time;
    });
    std::unordered_map<library::IdentityDigest, std::int64_t, library::IdentityDigestHash> counts;
    const std::string* previous = nullptr;
    for (const auto& e : h) {
        // Plays A, A, B, A count as 2 for A and 1 for B. An identity that does not parse adds no
        // count but still becomes the previous one. The pointer stays valid because the vector is
        // not changed after the sort.
        if (!previous || *previous != e.track_id)
            if (auto d = library::parse_identity(e.track_id)) ++counts[*d];
        previous = &e.track_id;
    }
    return counts;
}

}  // namespace

fs::path unit_cache_folder(const fs::path& data_folder) { return data_folder / "engine" / "unit"; }

std::vector<fs::path> unit_sources(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that one unreadable entry is skipped without ending the scan;
        // an error while advancing ends it and keeps the folders found so far.
        std::error_code dir_ec;
        if (it->is_directory(dir_ec) && _is_file(it->path() / LIBRARY_DB_NAME))
            out.push_back(it->path());
    }
    // Directory iteration has no set order, and both track id prefixes and signature comparison
    // depend on a stable one.
    std::sort(out.begin(), out.end());
    return out;
}

Signature signature(const fs::path& root) {
    Signature out;
    for (const auto& dir : unit_sources(root)) {
        SourceSignature s{dir.filename().string(), "", -1, -1};
        try {
            core::Db db = open_db((dir / LIBRARY_DB_NAME).string());
            auto info = db.prepare("SELECT uuid FROM Information");
            std::string uuid = info.step() ? info.get_text(0) : std::string();
            auto counts = db.prepare("SELECT COUNT(*), MAX(id) FROM Track");
            counts.step();
            s.track_count = counts.get_int(0);
            // MAX(id) is NULL for an empty table, so a readable library without tracks gives 0 and
            // -1, distinct from the -1 and -1 of an unreadable one.
            s.max_track_id = counts.opt_int(1).value_or(-1);
            s.uuid = std::move(uuid);
        } catch (const std::exception&) {
            // Resets the whole entry, so a failure halfway leaves no mixture of read and default
            // values.
            s = SourceSignature{dir.filename().string(), "", -1, -1};
        }
        out.push_back(std::move(s));
    }
    return out;
}

bool is_unit_cache(const std::string& path, const fs::path& unit_cache) {
    if (path.empty() || unit_cache.empty()) return false;
    std::error_code ec;
    fs::path a = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    fs::path b = fs::weakly_canonical(fs::absolute(unit_cache, ec), ec);
    if (ec) return false;
    return a == b;
}

std::unique_ptr<library::BridgedLibrary> build(const BuildOptions& options) {
    Gathered g;
    const auto sources = _sources(options);
    for (std::size_t n = 0; n < sources.size(); ++n)
        _read_source(n, sources[n], options.connected_only, g);

    // Each track's identities are worked out once here and kept for everyone who asks later.
    const auto counts = _play_counts(g.history);
    // Without any countable play this loop is skipped, and neither identities nor play counts are
    // set here.
    if (!counts.empty())
        for (const auto* list : {&g.tracks, &g.streaming}) {
            for (const auto& t : *list) {
                t->identities = library::make_identities(t->artist, t->title, t->duration_s);
                // Both databases number their tracks separately, so the match goes by the identity
                // made from artist, title and duration. Streaming tracks get counts as well.
                auto it = counts.find(t->identities->track_id);
                t->play_count = it == counts.end() ? 0 : it->second;
            }
        }
    // Needs the tracks and crates still in place, so it runs before they are moved into the
    // library below.
    std::vector<library::Crate> curated = library::curated_onto_tracks(g.tracks, g.crates);
    std::vector<library::HistoryEntry> history;
    history.reserve(g.history.size());
    for (const auto& e : g.history) history.push_back(to_history_entry(e));

    auto lib = std::make_unique<library::BridgedLibrary>(
        std::move(g.tracks), std::move(curated), std::move(g.crates), g.offline, std::move(history),
        std::move(g.streaming), g.missing);
    lib->stick_history = stick_history(g.labelled);
    return lib;
}

std::string stick_label(const std::string& db_path, bool from_unit) {
    if (!from_unit) return DESKTOP_LABEL;
    std::string name = fs::path(db_path).parent_path().filename().string();
    // A trailing "(USB ...)" or "(SD ...)" with no ")" inside, and the blanks before it.
    if (!name.empty() && name.back() == ')') {
        auto open = name.rfind('(');
        // The first ")" after the last "(" must be the final character. "Disk (USB 1)" becomes
        // "Disk"; "(SD)" alone leaves nothing and gives the fallback label.
        if (open != std::string::npos && name.find(')', open) == name.size() - 1) {
            std::string_view inside(name.c_str() + open + 1);
            if (inside.rfind("USB", 0) == 0 || inside.rfind("SD", 0) == 0) {
                while (open > 0 && std::isspace(static_cast<unsigned char>(name[open - 1]))) --open;
                name.erase(open);
            }
        }
    }
    return name.empty() ? UNIT_FALLBACK_LABEL : name;
}

std::optional<library::StickHistory> stick_history(
    const std::vector<std::pair<std::string, EngineHistoryEntry>>& labelled) {
    std::vector<nlohmann::json> groups;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (const auto& [label, e] : labelled) {
        // A play without an end time, such as the last of its list, is kept because its length is
        // unknown. Filtering before the group is created means a list of short plays alone leaves
        // no empty group.
        if (e.end_time && static_cast<double>(e.duration()) < MIN_PLAYED_S) continue;
        // The label is part of the key because two drives may both have a list "1". The stored
        // value is the position the new group is about to take, which stays right as the vector
        // grows; groups keep the order of their first kept play.
        auto [it, fresh] = index.try_emplace({label, e.session_id}, groups.size());
        if (fresh)
            groups.push_back({{"label", label},
                              {"name", e.session_id},
                              {"tz", e.timezone},
                              {"plays", nlohmann::json::array()}});
        groups[it->second]["plays"].push_back({{"track_id", e.track_id},
                                               {"at", e.start_time},
                                               {"artist", e.artist},
                                               {"title", e.title}});
    }
    if (groups.empty()) return std::nullopt;
    library::StickHistory out;
    out.origin = "engine";
    // The replace handler substitutes invalid UTF-8 in names and titles, where the default one
    // would throw.
    for (const auto& g : groups)
        out.lists.push_back(g.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return out;
}

// Chooses its sources as `build` does, but returns an empty list where `build` would throw
// NotFound, and does not open m.db.
std::vector<EngineHistoryEntry> history_for(const std::optional<std::string>& db_path_override,
                                            const fs::path& unit_cache) {
    if (db_path_override && is_unit_cache(*db_path_override, unit_cache)) {
        std::vector<EngineHistoryEntry> out;
        for (const auto& s : _unit_sources(unit_cache)) {
            auto part = history_entries(s.hm_db_path);
            out.insert(out.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
        }
        return out;
    }
    auto found = discover_db_path(db_path_override);
    if (!found) return {};
    return history_entries(_hm_beside(*found));
}

library::HistoryEntry to_history_entry(const EngineHistoryEntry& e) {
    library::HistoryEntry h;
    h.session_id = e.session_id;
    h.track_id = e.track_id;
    h.match_key = e.match_key;
    h.artist = e.artist;
    h.title = e.title;
    h.genre = e.genre;
    // Engine's key is already a Camelot code here, so both key fields receive the same text. Time
    // zone and drive are not carried over; the time zone travels in the stick history, where the
    // drive name serves as label.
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

}  // namespace tavelo::engine_dj
