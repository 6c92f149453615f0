// Serato's play history as the library reader sees it: sessions, entries, transitions and the
// play counts observed in them. (The live follower of the same table is a separate module.)
//
// history_entry.end_time is -1 while a track is still loaded, and history_session.end_time is
// -1 or NULL while a session is open; both are kept as stored.
#include <algorithm>
#include <cmath>
#include <map>

#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_columns.h"

namespace tavelo::serato {
namespace {

// In seconds. It applies only to entries whose start and end are both known and in order; a play
// of exactly 45 s counts.
constexpr double MIN_COUNTED_PLAY_S = 45.0;

// Reads columns by position, so each SELECT feeding it must list HISTORY_COLUMNS in that order;
// moving a column there means changing the numbers here.
library::HistoryEntry _entry_of_row(core::Stmt& st) {
    library::HistoryEntry h;
    h.history_id = st.get_int(0);
    // Entries without a session share the id -1 and so form one group in _by_session.
    h.session_id = st.opt_int(1).value_or(-1);
    h.artist = st.get_text(2);
    h.title = st.get_text(3);
    h.genre = st.get_text(4);
    h.key = st.get_text(5);
    h.camelot = library::normalize_key(std::string_view(h.key)).value_or(std::string{});
    // The track's own length, used for the tempo reading and the track id; h.duration below is the
    // time it was played.
    auto duration = duration_of(st.opt_int(7), st.opt_double(8));
    auto reading =
        library::normalize_bpm(st.opt_double(6), std::string_view(h.genre),
                               duration ? std::optional<long long>(*duration) : std::nullopt);
    h.bpm = reading.bpm;
    h.bpm_alt = reading.bpm_alt;
    h.bpm_ambiguous = reading.ambiguous;
    h.deck = st.get_text(9);
    h.start_time = st.opt_double(10);
    h.end_time = st.opt_double(11);
    // An entry still loaded has end -1, which fails the test, so no played time is set. A start of
    // 1000 and an end of 1180.6 give 181.
    if (h.start_time && h.end_time && *h.end_time > *h.start_time)
        h.duration = static_cast<std::int64_t>(std::llround(*h.end_time - *h.start_time));
    h.played = st.opt_int(12).value_or(0) != 0;
    h.track_id = library::make_track_id(h.artist, h.title, duration);
    h.match_key = library::make_match_key(h.artist, h.title);
    return h;
}

// Records grouped by session in order of first appearance, each group by start time (absent
// as 0), then id.
std::vector<std::vector<const library::HistoryEntry*>> _by_session(
    const std::vector<library::HistoryEntry>& history, bool played_only) {
    std::vector<std::vector<const library::HistoryEntry*>> groups;
    std::unordered_map<library::TrackKey, std::size_t> index;
    for (const auto& h : history) {
        if (played_only && !h.played) continue;
        // groups.size() is taken before the new group is added, so it is that group's index:
        // sessions 7, 3, 7 go to groups 0, 1, 0.
        auto [it, fresh] = index.emplace(h.session_id, groups.size());
        if (fresh) groups.emplace_back();
        // The groups point into the caller's vector, which must stay alive and unchanged while
        // they are used.
        groups[it->second].push_back(&h);
    }
    for (auto& g : groups) {
        std::stable_sort(g.begin(), g.end(), [](const auto* a, const auto* b) {
            double sa = a->start_time.value_or(0), sb = b->start_time.value_or(0);
            if (sa != sb) return sa < sb;
            return a->history_id < b->history_id;
        });
    }
    return groups;
}

}  // namespace

std::vector<HistorySession> SeratoLibrary::sessions() {
    std::vector<HistorySession> out;
    auto st = _db.prepare(
        "SELECT id, name, start_time, end_time FROM history_session ORDER BY start_time");
    while (st.step())
        out.push_back({st.get_int(0), st.get_text(1), st.opt_double(2), st.opt_double(3)});
    return out;
}

// Rows rise by start time, so a limit keeps the earliest entries; those without a start come
// first, as SQLite sorts NULL lowest.
std::vector<library::HistoryEntry> SeratoLibrary::history(std::optional<std::int64_t> limit) {
    std::string sql = "SELECT " + select_list(_db, "history_entry", HISTORY_COLUMNS, "h") +
                      " FROM history_entry h ORDER BY h.start_time, h.id";
    if (limit) sql += " LIMIT ?";
    auto st = _db.prepare(sql);
    if (limit) st.bind(1, *limit);
    std::vector<library::HistoryEntry> out;
    while (st.step()) out.push_back(_entry_of_row(st));
    return out;
}

std::vector<HistoryPair> SeratoLibrary::transitions(bool collapse_repeats) {
    return transitions_of(history(), collapse_repeats);
}

// Pairs each played entry with the next one of its session, never across sessions; a session with
// fewer than two kept entries gives no pair.
std::vector<HistoryPair> transitions_of(const std::vector<library::HistoryEntry>& history,
                                        bool collapse_repeats) {
    std::vector<HistoryPair> out;
    for (const auto& group : _by_session(history, true)) {
        std::vector<const library::HistoryEntry*> kept;
        for (const auto* h : group) {
            // Compares with the last kept entry, so only adjacent repeats collapse: A, A, B, A
            // gives A-B and B-A.
            if (collapse_repeats && !kept.empty() && kept.back()->track_id == h->track_id) continue;
            kept.push_back(h);
        }
        for (std::size_t i = 1; i < kept.size(); ++i) out.push_back({*kept[i - 1], *kept[i]});
    }
    return out;
}

// Takes the latest start, ties going to the higher id, whether or not the entry has ended. DESC
// puts missing starts last; an empty table gives nullopt.
std::optional<library::HistoryEntry> SeratoLibrary::now_playing() {
    std::string sql = "SELECT " + select_list(_db, "history_entry", HISTORY_COLUMNS, "h") +
                      " FROM history_entry h ORDER BY h.start_time DESC, h.id DESC LIMIT 1";
    auto st = _db.prepare(sql);
    if (!st.step()) return std::nullopt;
    return _entry_of_row(st);
}

std::unordered_map<std::string, std::int64_t> observed_play_counts(
    const std::vector<library::HistoryEntry>& history) {
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& group : _by_session(history, false)) {
        // Reset for each session, so a track that ends one session and opens the next counts
        // twice.
        const std::string* last = nullptr;
        for (const auto* h : group) {
            if (!h->played) continue;
            double start = h->start_time.value_or(0), end = h->end_time.value_or(0);
            // A missing time, or an end of -1, leaves the length unknown, and the play still
            // counts. Short plays are skipped before `last` is updated, so A for 200 s, B for 10
            // s, then A again counts A once.
            if (start != 0 && end != 0 && end > start && end - start < MIN_COUNTED_PLAY_S) continue;
            if (last && *last == h->track_id) continue;
            ++counts[h->track_id];
            last = &h->track_id;
        }
    }
    return counts;
}

}  // namespace tavelo::serato
