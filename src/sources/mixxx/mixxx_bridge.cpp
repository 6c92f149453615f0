/*
 * Builds the common library, the history and the text report from the adapter's rows. build reads
 * tracks, lists and plays in one go and closes the database; it then sorts out which files are
 * within reach and gives the kept tracks their play counts and crates. History is made from every
 * play read, whether or not its track was kept. The helpers that walk the plays rely on
 * history_plays' order, with each session's rows together.
 */
#include "sources/mixxx/mixxx_bridge.h"

#include <cmath>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "library/library_command.h"
#include "library/normalize.h"
#include "library/now_playing.h"

namespace tavelo::mixxx {

namespace {

// Plays per library id; one track played twice in a row in one session counts once.
std::unordered_map<std::int64_t, std::int64_t> _play_counts(const std::vector<MixxxPlay>& plays) {
    // Plays A, A, B, A in one session count A twice and B once. A change of session always starts
    // a new count, even for the same track.
    std::unordered_map<std::int64_t, std::int64_t> counts;
    const MixxxPlay* previous = nullptr;
    for (const auto& p : plays) {
        if (!previous || previous->session_id != p.session_id || previous->track_id != p.track_id)
            ++counts[p.track_id];
        // Moved on for repeats too, so three in a row still count once.
        previous = &p;
    }
    return counts;
}

std::vector<library::Crate> _crates(const std::vector<MixxxList>& lists,
                                    const std::unordered_set<std::int64_t>& kept) {
    std::vector<library::Crate> out;
    out.reserve(lists.size());
    for (const auto& list : lists) {
        std::vector<library::TrackKey> members;
        // Starts afresh for each list, so a track may be in several crates but only once in each,
        // at its first place. A list with no kept track still becomes an empty crate.
        std::unordered_set<std::int64_t> seen;
        for (auto id : list.track_ids)
            if (kept.count(id) && seen.insert(id).second) members.emplace_back(id);
        out.push_back(
            library::make_crate(library::clean_crate_name(list.name), std::move(members)));
    }
    return out;
}

std::string _utc_text(double t) {
    const auto secs = static_cast<std::time_t>(t);
    std::tm tm{};
    // A time that gmtime_r cannot express is shown as "?".
    if (!gmtime_r(&secs, &tm)) return "?";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string _history_text(const std::vector<MixxxPlay>& plays) {
    struct Session {
        std::string name;
        std::int64_t plays = 0;
        std::optional<double> first;
    };
    std::vector<Session> sessions;
    std::int64_t last_id = -1;
    for (const auto& p : plays) {
        // Sessions are told apart by id, not name, so neighbours with equal names stay separate.
        // The emptiness test covers the first row, whatever its id.
        if (sessions.empty() || p.session_id != last_id) sessions.push_back({p.session_name});
        last_id = p.session_id;
        ++sessions.back().plays;
        // Takes the first start time that is known, so a session whose opening row has none still
        // gets one from a later row.
        if (!sessions.back().first) sessions.back().first = p.start_time;
    }
    std::string out = "\n--- history ---\n  " + library::with_separators(sessions.size()) +
                      (sessions.size() == 1 ? " session" : " sessions") + " with plays, " +
                      library::with_separators(plays.size()) +
                      (plays.size() == 1 ? " play" : " plays");
    constexpr std::size_t SHOWN = 10;
    const std::size_t from = sessions.size() > SHOWN ? sessions.size() - SHOWN : 0;
    // Runs from the newest session back. With 12 sessions `from` is 2: indexes 11 down to 2 are
    // printed and the last line says 2 older. Decrementing inside the test lets the unsigned index
    // stop at 0 without wrapping.
    for (std::size_t i = sessions.size(); i-- > from;) {
        const auto& s = sessions[i];
        out += "\n    " + s.name + ": " + library::with_separators(s.plays) +
               (s.plays == 1 ? " play" : " plays");
        if (s.first) out += ", from " + _utc_text(*s.first) + " UTC";
    }
    if (from > 0) out += "\n    ... and " + library::with_separators(from) + " older";
    return out;
}

}  // namespace

std::string find_db_or_throw(const std::string& path) {
    // No default places are passed, so only the given path is looked at.
    if (auto found = discover_db_path(path, {})) return *found;
    throw library::NotFound("No Mixxx library found at " + path);
}

library::TrackPtr to_engine_track(const MixxxRawTrack& raw) {
    // The play count is not set here; build fills it in once the history has been counted.
    return std::make_shared<library::EngineTrack>(library::EngineTrack{
        .id = library::TrackKey(raw.id),
        .artist = raw.artist,
        .title = raw.title,
        .genre = raw.genre,
        .bpm = raw.bpm,
        .camelot = raw.camelot,
        .duration_s = raw.duration_s,
        .file_path = raw.file_path,
        // Worked out once here, not at every look-up by the engine and the live session.
        .identities = library::make_identities(raw.artist, raw.title, raw.duration_s),
    });
}

std::unique_ptr<library::BridgedLibrary> build(const std::string& path, bool connected_only) {
    const std::string db_path = find_db_or_throw(path);
    std::vector<library::TrackPtr> present;
    std::int64_t gone = 0;
    std::vector<MixxxList> lists;
    std::vector<MixxxPlay> plays;
    {
        // The block closes the database before the drives are examined, so the file is not held
        // open during that work.
        core::Db db = open_db(db_path);
        for (const auto& raw : iter_tracks(db)) {
            // Mixxx already found these files gone: no need to look again.
            if (connected_only && raw.file_gone)
                ++gone;
            else
                present.push_back(to_engine_track(raw));
        }
        lists = iter_lists(db);
        plays = history_plays(db);
    }
    // `gone` is kept apart from the split's own counts because those tracks never reach it; both
    // are added up at the end.
    auto split = library::split_by_live_drive(
        present, [](const library::EngineTrack& t) { return t.file_path; }, connected_only);

    std::unordered_set<std::int64_t> kept;
    const auto counts = _play_counts(plays);
    for (const auto& t : split.kept) {
        // `kept` has to be complete before _crates uses it to filter members.
        kept.insert(t->id.as_int());
        // Plays of tracks that were not kept are simply never looked up.
        auto it = counts.find(t->id.as_int());
        t->play_count = it == counts.end() ? 0 : it->second;
    }
    std::vector<library::Crate> all = _crates(lists, kept);
    std::vector<library::Crate> trusted = library::curated_onto_tracks(split.kept, all);
    // Everything moved here must have had its last use above: the curated crates need both
    // split.kept and `all`. `gone` goes into both totals, the tracks left out and the missing
    // files.
    return std::make_unique<library::BridgedLibrary>(
        std::move(split.kept), std::move(trusted), std::move(all),
        split.unattached + split.missing + gone, to_history(plays),
        std::vector<library::TrackPtr>{}, split.missing + gone);
}

std::vector<library::HistoryEntry> to_history(const std::vector<MixxxPlay>& plays) {
    std::vector<library::HistoryEntry> out;
    out.reserve(plays.size());
    for (std::size_t i = 0; i < plays.size(); ++i) {
        const MixxxPlay& p = plays[i];
        // Made from the same three fields as in to_engine_track, so a play and its track get equal
        // identities when those fields agree.
        const auto ids = library::make_identities(p.artist, p.title, p.duration_s);
        library::HistoryEntry h;
        h.history_id = p.id;
        h.session_id = p.session_id;
        h.track_id = library::identity_hex(ids.track_id);
        h.match_key = library::identity_hex(ids.match_key);
        h.artist = p.artist;
        h.title = p.title;
        h.genre = p.genre;
        h.camelot = p.camelot;
        h.key = p.key;
        h.bpm = p.bpm;
        h.start_time = p.start_time;
        // A play ends when the next one in its session starts: with starts at 100 and 340, the
        // first ends at 340. The last play of a session has no end, and so no duration.
        if (i + 1 < plays.size() && plays[i + 1].session_id == p.session_id)
            h.end_time = plays[i + 1].start_time;
        if (h.start_time && h.end_time)
            h.duration = library::whole_seconds_between(*h.start_time, *h.end_time);
        h.played = true;
        out.push_back(std::move(h));
    }
    return out;
}

std::vector<library::HistoryEntry> history_for(const std::string& path) {
    core::Db db = open_db(find_db_or_throw(path));
    return to_history(history_plays(db));
}

std::string library_report(const std::optional<std::string>& path,
                           const library::BridgedLibrary& lib, double build_seconds) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", build_seconds);
    // The build time closes the summary's first line.
    std::string out = lib.report() + "\n";
    // The newline appended just above ensures that find has a match, even for a one-line report.
    out.insert(out.find('\n'), std::string("  (") + took + "s)");
    std::vector<MixxxPlay> plays;
    // Without a path the database line is left out and the history section shows 0 sessions and 0
    // plays.
    if (path) {
        const std::string db_path = find_db_or_throw(*path);
        core::Db db = open_db(db_path);
        out += "  Mixxx database " + db_path + ", schema version " +
               schema_version(db).value_or("unknown") + "\n";
        plays = history_plays(db);
    }
    out += library::crate_summary_text(lib.all_crates()) + "\n";
    out += library::play_counts_text(lib.all_tracks(), false) + "\n";
    out += _history_text(plays) + "\n";
    return out;
}

}  // namespace tavelo::mixxx
