// The audit: what the reader makes of the library, section by section.
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "sources/serato/report_text.h"
#include "sources/serato/report_tracks.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace tavelo::serato {
namespace {

using namespace report_text;
using report_tracks::Tracks;

// The clock starts when the object is made and seconds() only reads it, so one Timer can give
// several running totals. steady_clock does not jump when the system time is changed.
struct Timer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string seconds() const {
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
        return fixed(d.count(), 1);
    }
};

std::string _platform() {
    utsname u{};
    if (uname(&u) != 0) return "?";
    return std::string(u.sysname) + " " + u.release;
}

// The divisor is raised to at least 1, so a total of zero does not divide by zero: 1 of 8 is
// 12.5%, 0 of 0 is 0.0%.
std::string _percent(std::int64_t n, std::int64_t of) {
    return fixed(
               100.0 * static_cast<double>(n) / static_cast<double>(std::max<std::int64_t>(1, of)),
               1) +
           "%";
}

void _drives(SeratoLibrary& lib, std::ostream& out) {
    out << "\n--- drives ---\n";
    for (const auto& d : lib.drives())
        out << "  location " << d.location_id << ": "
            << (d.database_uri.empty() ? "(internal)" : d.database_uri) << "\n";
}

// Row counts come from space_asset and names from lib.spaces(). A space is printed only if it is
// in both with at least one row, so an id without an entry in lib.spaces() is left out.
void _spaces(SeratoLibrary& lib, std::ostream& out) {
    out << "\n--- spaces ---\n";
    if (!lib.db().has_table("space_asset")) return;
    std::map<std::int64_t, std::int64_t> counts;
    auto st = lib.db().prepare("SELECT space_id, COUNT(*) FROM space_asset GROUP BY space_id");
    // GROUP BY gathers the rows with a NULL space_id into one group, which has no id to look up
    // and is dropped.
    while (st.step())
        if (!st.is_null(0)) counts[st.get_int(0)] = st.get_int(1);
    const auto streaming = lib.streaming_space_ids();
    // The copy into a std::map puts the lines in ascending id order, whatever order lib.spaces()
    // keeps.
    for (const auto& [id, name] :
         std::map<std::int64_t, std::string>(lib.spaces().begin(), lib.spaces().end())) {
        auto it = counts.find(id);
        if (it == counts.end() || it->second < 1) continue;
        out << "  " << rjust(std::to_string(id), 3) << "  " << ljust(name, 24) << " "
            << rjust(sep(it->second), 7) << (streaming.count(id) ? "  [streaming]" : "") << "\n";
    }
}

// A track counts as keyed when camelot is set, as unparsed when only the raw text is, and
// otherwise only in the total n. So keyed equals minor + major, and a track without key text is
// not reported as unparsed.
void _keys(const Tracks& tracks, std::ostream& out) {
    report_tracks::TextCounter raw, unparsed, camelot;
    std::int64_t keyed = 0, minor = 0, major = 0;
    for (const auto& p : tracks) {
        const Track& t = *p;
        if (!t.key_raw().empty()) raw.add(t.key_raw());
        // back() needs a non-empty string, which this test ensures. A final 'A' counts as minor
        // and anything else as major: "8A" goes to minor, "8B" to major.
        if (!t.camelot.empty()) {
            ++keyed;
            camelot.add(t.camelot);
            (t.camelot.back() == 'A' ? minor : major) += 1;
        } else if (!t.key_raw().empty()) {
            unparsed.add(t.key_raw());
        }
    }
    const auto n = static_cast<std::int64_t>(tracks.size());
    out << "\n--- key normalization ---\n";
    out << "  distinct raw key strings   : " << sep(static_cast<std::int64_t>(raw.distinct()))
        << "\n";
    out << "  distinct Camelot keys after: " << sep(static_cast<std::int64_t>(camelot.distinct()))
        << "\n";
    out << "  tracks with a usable key   : " << sep(keyed) << " / " << sep(n) << "\n";
    if (unparsed.distinct() > 0) {
        out << "  UNPARSED (" << unparsed.distinct() << " distinct):\n";
        auto common = unparsed.most_common();
        for (std::size_t i = 0; i < common.size() && i < 15; ++i)
            out << "      " << ljust("'" + std::string(common[i].first) + "'", 20) << " "
                << common[i].second << "\n";
    }
    // The shares are of keyed tracks, not of the whole library: 30 minor and 10 major among 100
    // tracks print 75.0% and 25.0%.
    out << "  minor (A ring): " << sep(minor) << " (" << _percent(minor, minor + major) << ")\n";
    out << "  major (B ring): " << sep(major) << " (" << _percent(major, minor + major) << ")\n";
    out << "  top 10 Camelot:\n";
    auto common = camelot.most_common();
    for (std::size_t i = 0; i < common.size() && i < 10; ++i)
        out << "      " << ljust(common[i].first, 5) << " " << sep(common[i].second) << "\n";
}

// Two passes: the first counts over the whole list, the second prints samples and may stop early
// without touching the totals.
void _tempos(const Tracks& tracks, std::ostream& out) {
    std::int64_t ambiguous = 0, missing = 0;
    for (const auto& t : tracks) {
        ambiguous += t->bpm_ambiguous;
        missing += !t->bpm.has_value();
    }
    out << "\n--- bpm normalization ---\n";
    out << "  ambiguous (half/double time): " << sep(ambiguous) << "\n";
    out << "  still missing bpm           : " << sep(missing) << "\n";
    int shown = 0;
    for (const auto& p : tracks) {
        const Track& t = *p;
        if (!t.bpm_ambiguous) continue;
        // Tested after the filter, so the loop stops at the ninth ambiguous track, and unambiguous
        // ones use up none of the eight places.
        if (shown == 8) break;
        ++shown;
        out << "      raw " << rjust(fixed(t.bpm_raw(), 2), 7) << " -> "
            << rjust(fixed(t.bpm, 1), 6) << " (alt " << fixed(t.bpm_alt, 1) << ")  ["
            << ljust(cut(t.genre, 16), 16) << "] " << cut(t.artist, 20) << " - " << cut(t.title, 28)
            << "\n";
    }
}

void _merges(const Tracks& tracks, std::ostream& out) {
    std::int64_t merged = 0, collapsed = 0, key_conflicts = 0, bpm_conflicts = 0;
    std::map<std::int64_t, std::int64_t> per_copies;
    for (const auto& p : tracks) {
        const Track& t = *p;
        if (t.copies > 1) {
            ++merged;
            // One copy stays as the track, so only the others count as collapsed: tracks with 1, 2
            // and 4 copies give merged 2 and collapsed 1 + 3 = 4.
            collapsed += t.copies - 1;
        }
        key_conflicts += t.key_conflict;
        bpm_conflicts += t.bpm_conflict;
        // A track lands in exactly one bucket, so the buckets sum to the number of tracks. The map
        // keeps them ascending by copies, and at most the eight smallest copy counts are printed.
        ++per_copies[t.copies];
    }
    out << "\n--- merge / duplicates ---\n";
    out << "  tracks assembled from >1 copy : " << sep(merged) << "\n";
    out << "  total rows collapsed          : " << sep(collapsed) << "\n";
    out << "  key conflicts resolved        : " << sep(key_conflicts) << "\n";
    out << "  bpm conflicts (>1.5 apart)    : " << sep(bpm_conflicts) << "\n";
    out << "  copies per track              : {";
    int i = 0;
    for (const auto& [copies, n] : per_copies) {
        if (i == 8) break;
        // i++ yields the old value, so the first pair gets no comma, and i also counts pairs
        // toward the limit of eight: {1: 90, 2: 8}.
        out << (i++ ? ", " : "") << copies << ": " << n;
    }
    out << "}\n";
}

void _identities(const Tracks& tracks, std::ostream& out) {
    std::int64_t no_size = 0, no_duration = 0;
    for (const auto& t : tracks) {
        no_size += !t->file_size().has_value();
        no_duration += !t->duration_s.has_value();
    }
    const auto groups = report_tracks::group_by_identity(tracks);
    const auto& collisions = groups.collisions;
    out << "\n--- track id integrity ---\n";
    out << "  unique track_ids : " << sep(static_cast<std::int64_t>(groups.unique)) << " / "
        << sep(static_cast<std::int64_t>(tracks.size())) << "\n";
    out << "  collisions       : " << sep(static_cast<std::int64_t>(collisions.size())) << "\n";
    if (!collisions.empty()) {
        out << "  sample collisions:\n";
        // At most 5 groups of 3 tracks are shown, 15 tracks in all; the collisions figure above
        // counts groups, not tracks.
        for (std::size_t i = 0; i < collisions.size() && i < 5; ++i) {
            const auto& group = collisions[i];
            out << "      " << group.front()->track_id() << "\n";
            for (std::size_t j = 0; j < group.size() && j < 3; ++j) {
                const Track& t = *group[j];
                out << "          " << cut(t.artist, 24) << " - " << cut(t.title, 34) << "  ("
                    << (t.file_size() ? std::to_string(*t.file_size()) : "?") << " bytes, "
                    << (t.duration_s ? std::to_string(*t.duration_s) : "?") << "s)\n";
            }
        }
    }
    out << "  missing file_size: " << sep(no_size) << "   missing duration: " << sep(no_duration)
        << "\n";
}

struct Plays {
    std::vector<HistorySession> sessions;
    std::vector<library::HistoryEntry> history;
};

void _history(const Plays& plays, const Tracks& tracks, std::ostream& out) {
    const auto& sessions = plays.sessions;
    const auto& history = plays.history;
    const auto transitions = transitions_of(history);
    out << "\n--- history ---\n";
    out << "  sessions    : " << sep(static_cast<std::int64_t>(sessions.size())) << "\n";
    out << "  entries     : " << sep(static_cast<std::int64_t>(history.size())) << "\n";
    out << "  transitions : " << sep(static_cast<std::int64_t>(transitions.size())) << "\n";
    if (!sessions.empty()) {
        // Nothing here sorts: "first" and "last" are simply the ends of the list as lib.sessions()
        // returned it.
        out << "  first      : " << sessions.front().name << "  ("
            << local_time(sessions.front().start_time, DATE_MINUTE) << ")\n";
        out << "  last       : " << sessions.back().name << "  ("
            << local_time(sessions.back().start_time, DATE_MINUTE) << ")\n";
    }
    if (!history.empty()) {
        // An entry's track_id is the hex text of a digest; an entry whose text spells none
        // matches no track.
        std::vector<library::IdentityDigest> ids;
        ids.reserve(tracks.size());
        for (const auto& t : tracks) ids.push_back(library::identities_of(*t).track_id);
        // binary_search below needs a sorted range. Sorting once makes a history lookup
        // logarithmic in the number of tracks.
        std::sort(ids.begin(), ids.end());
        std::int64_t matched = 0;
        // Plays are counted, not distinct tracks: a library track played three times adds three,
        // and matched cannot exceed n.
        for (const auto& h : history) {
            const auto d = library::parse_identity(h.track_id);
            matched += d && std::binary_search(ids.begin(), ids.end(), *d);
        }
        const auto n = static_cast<std::int64_t>(history.size());
        out << "  history entries matching a library track: " << sep(matched) << " / " << sep(n)
            << "\n";
        if (matched != n)
            out << "    (unmatched entries are usually streaming plays or files since removed)\n";
        // Taken from the end of the list, so the label relies on lib.history() putting the latest
        // play last.
        const auto& last = history.back();
        out << "\n  most recent play: [" << local_time(last.start_time, TIME) << "] deck "
            << last.deck << "  " << last.artist << " - " << last.title << "  ("
            << fixed(last.bpm, 1) << " bpm, " << (last.camelot.empty() ? "?" : last.camelot)
            << ")\n";
    }
}

}  // namespace

// Returns 1 when no library is found and 0 after a full report. Exceptions are not caught here;
// run_report_command turns them into an error line after whatever sections are already printed.
int audit(const std::optional<std::string>& path, std::ostream& out) {
    out << "tavelo Serato adapter -- audit\n";
    out << "platform      : " << _platform() << "\n";
    const auto found = master_db_path(path);
    out << "master.sqlite : " << (found ? *found : path ? *path : "(not found)") << "\n";
    if (!found) {
        out << "\nNot found. Is Serato DJ 4.x installed for this user?\n"
            << "Name the library file: tavelo-serato-report --path FILE\n";
        return 1;
    }
    // Started before the library is opened, so both printed times include opening it; the second
    // is a running total, not the time since the first.
    Timer timer;
    auto lib = SeratoLibrary::open(*found);
    out << "open mode     : " << lib.mode()
        << (lib.mode() == "immutable" ? "   <-- WARNING: may be stale" : "") << "\n";
    const auto version = lib.app_version();
    out << "serato version: " << (version && !version->empty() ? *version : "unknown") << "\n";
    if (!lib.locations().empty())
        out << "locations     : " << describe_locations(lib.locations()) << "\n";
    // The track read is begun here and collected by get() below, so the drives and spaces sections
    // can be made while it runs. The sections from _keys on need the finished list.
    auto reading = report_tracks::read_aside(lib, TrackQuery{});
    _drives(lib, out);
    _spaces(lib, out);
    out << "\n--- reading library ---\n";
    const auto tracks = reading.get();
    out << "  " << sep(static_cast<std::int64_t>(tracks.size())) << " local audio tracks in "
        << timer.seconds() << "s\n";
    _keys(tracks, out);
    _tempos(tracks, out);
    _merges(tracks, out);
    _identities(tracks, out);
    // Sessions and history are read only now, after the track read has been timed, so their cost
    // shows in the total alone.
    _history(Plays{lib.sessions(), lib.history()}, tracks, out);
    out << "\ntotal time: " << timer.seconds() << "s\n";
    return 0;
}

}  // namespace tavelo::serato
