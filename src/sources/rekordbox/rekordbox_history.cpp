// The song history: entries for learning, observed play counts, and the now-playing poller.
#include <algorithm>
#include <charconv>

#include "library/history_entry.h"
#include "library/normalize.h"
#include "sources/rekordbox/content_row.h"
#include "sources/rekordbox/rekordbox_adapter.h"

namespace tavelo::rekordbox {
namespace {

// `id` is the history row's own ID and `history_id` the session it belongs to. `content` is absent
// when the join found no matching track.
struct HistoryRow {
    std::int64_t rowid = 0;
    std::string id;
    std::string history_id;
    double created_at = 0;
    std::optional<ContentRow> content;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t _days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // The year is split into 400-year eras of equal length. Subtracting 399 first makes the
    // division round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: 1 March gives 0 and 1 January gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the day number of 1970-01-01 in this count. That date
    // itself gives 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads `n` digits at s[at]; advances `at`.
bool _digits(std::string_view s, std::size_t& at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    auto r = std::from_chars(s.data() + at, s.data() + at + n, out);
    // from_chars stops early at a character it cannot use, so the end pointer must show that all
    // `n` were consumed. `at` does not move on failure.
    if (r.ec != std::errc() || r.ptr != s.data() + at + n) return false;
    at += n;
    return true;
}

bool _expect(std::string_view s, std::size_t& at, std::string_view chars) {
    // Any one character of `chars` will do, which is how " T" accepts either separator between
    // date and time.
    if (at >= s.size() || chars.find(s[at]) == std::string_view::npos) return false;
    ++at;
    return true;
}

std::optional<double> _created_at(const core::Stmt& st, int i) {
    const int type = st.type(i);
    // Numbers are taken as they stand, only text is parsed, and NULL or a blob gives no time.
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return st.get_double(i);
    if (type != SQLITE_TEXT) return std::nullopt;
    return parse_created_at(st.get_text(i));
}

// Every history row whose time can be read, in reading order.
std::vector<HistoryRow> _history_rows(core::Db& db) {
    // The LEFT JOIN keeps history rows whose track is gone, and the callers decide whether to drop
    // them. Four history columns come first, hence the 4 given to read_content below.
    auto st = db.prepare(std::string("SELECT h.rowid, h.ID, h.HistoryID, h.created_at, ") +
                         CONTENT_COLUMNS +
                         " FROM djmdSongHistory h LEFT JOIN djmdContent c ON c.ID = h.ContentID" +
                         CONTENT_JOINS + " ORDER BY h.rowid");
    std::vector<HistoryRow> out;
    while (st.step()) {
        auto at = _created_at(st, 3);
        if (!at) continue;
        out.push_back({st.get_int(0), st.get_text(1), st.get_text(2), *at, read_content(st, 4)});
    }
    return out;
}

}  // namespace

std::optional<double> parse_created_at(std::string_view s) {
    std::size_t at = 0;
    int y, mo, d, h, mi, sec;
    // The chain stops at the first mismatch, so the uninitialised numbers are read only once all
    // six have been filled.
    if (!_digits(s, at, 4, y) || !_expect(s, at, "-") || !_digits(s, at, 2, mo) ||
        !_expect(s, at, "-") || !_digits(s, at, 2, d) || !_expect(s, at, " T") ||
        !_digits(s, at, 2, h) || !_expect(s, at, ":") || !_digits(s, at, 2, mi) ||
        !_expect(s, at, ":") || !_digits(s, at, 2, sec))
        return std::nullopt;
    // Second 60 is accepted for leap seconds and comes out as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    double frac = 0;
    if (at < s.size() && s[at] == '.') {
        double scale = 0.1;
        // Any number of digits is read: ".345" adds 3 * 0.1 + 4 * 0.01 + 5 * 0.001.
        for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, scale /= 10)
            frac += (s[at] - '0') * scale;
    }
    while (at < s.size() && s[at] == ' ') ++at;
    int offset_s = 0;
    // "+02:00", "+0200" and "+02" all give 7200 seconds. Without a zone the offset stays 0, so the
    // time is read as UTC.
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const int sign = s[at++] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!_digits(s, at, 2, oh)) return std::nullopt;
        if (at < s.size() && s[at] == ':') ++at;
        if (at < s.size() && !_digits(s, at, 2, om)) return std::nullopt;
        offset_s = sign * (oh * 3600 + om * 60);
    } else if (at < s.size() && s[at] == 'Z') {
        ++at;
    }
    // Anything left over makes the whole text unreadable, so a partly understood time is not
    // returned.
    if (at != s.size()) return std::nullopt;
    const std::int64_t days =
        _days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The offset is subtracted to reach UTC: "1970-01-02 00:00:10 +01:00" gives 86400 + 10 - 3600
    // = 82810.
    return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec - offset_s) + frac;
}

std::vector<library::HistoryEntry> history_entries(MasterDb& db) {
    auto rows = _history_rows(db.db());
    // Removing these rows before the loop allows the plain dereferences there. It also means an
    // end time comes from the next row that is kept, not from a dropped one in between.
    std::erase_if(rows, [](const HistoryRow& r) { return !r.content || !r.content->has_title(); });
    // Rows of one session must be adjacent for the end times below. The stable sort leaves rows
    // with equal times in rowid order.
    std::stable_sort(rows.begin(), rows.end(), [](const HistoryRow& a, const HistoryRow& b) {
        if (a.history_id != b.history_id) return a.history_id < b.history_id;
        return a.created_at < b.created_at;
    });
    std::vector<library::HistoryEntry> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        const auto& c = *r.content;
        library::HistoryEntry e;
        // The names shift here: the entry's history_id is the row's own ID, and its session_id is
        // the row's history_id.
        e.history_id = r.id;
        e.session_id = r.history_id;
        e.track_id = c.id;
        e.artist = c.artist;
        e.title = *c.title;
        e.match_key = library::make_match_key(e.artist, e.title);
        e.genre = c.genre;
        if (c.key_name) e.key = e.camelot = library::normalize_key(*c.key_name).value_or("");
        e.bpm = c.bpm();
        e.start_time = r.created_at;
        // The last row of a session has no successor, so its end time and duration stay unset.
        if (i + 1 < rows.size() && rows[i + 1].history_id == r.history_id)
            e.end_time = rows[i + 1].created_at;
        // Two rows with the same time give an end time but no duration. Starts at 100, 340 and 340
        // give 240 for the first row and none for the others.
        if (e.end_time && *e.end_time > r.created_at)
            e.duration = library::whole_seconds_between(r.created_at, *e.end_time);
        e.played = true;
        out.push_back(std::move(e));
    }
    return out;
}

std::unordered_map<std::string, std::int64_t> observed_play_counts(
    MasterDb& db, const std::unordered_set<std::string>& playable_ids) {
    auto rows = _history_rows(db.db());
    // Sorted by time alone, so a run of one track can continue from one session into the next.
    std::stable_sort(rows.begin(), rows.end(), [](const HistoryRow& a, const HistoryRow& b) {
        return a.created_at < b.created_at;
    });
    std::unordered_map<std::string, std::int64_t> counts;
    const std::string* last = nullptr;
    for (const auto& r : rows) {
        // With X not playable, the order A, A, X, A, B, A counts A twice and B once, because X is
        // skipped before `last` is compared or changed.
        if (!r.content || !playable_ids.count(r.content->id)) continue;
        if (last && *last == r.content->id) continue;
        ++counts[r.content->id];
        // Points into `rows`, which must not be changed while the loop runs.
        last = &r.content->id;
    }
    return counts;
}

std::string RekordboxNowPlayingEntry::display() const {
    return library::display_of(_artist, _title);
}

NowPlaying::NowPlaying(const std::optional<std::string>& path, const std::string& passphrase,
                       const std::filesystem::path& home)
    : _db(open_db(path, passphrase, home, MasterDb::Keep::own)) {}

// The newest row is found from the history table alone; only its content is joined.
std::shared_ptr<const RekordboxNowPlayingEntry> NowPlaying::latest() {
    auto& db = _db->db();
    auto st = db.prepare("SELECT rowid, created_at FROM djmdSongHistory");
    std::optional<std::int64_t> best_row;
    double best_at = 0;
    // Times may be stored as numbers or text, so rows are compared here after parsing and not by
    // the query.
    while (st.step()) {
        auto at = _created_at(st, 1);
        if (!at) continue;
        const std::int64_t row = st.get_int(0);
        // On equal times the higher rowid wins, so the result does not depend on the order in
        // which rows arrive.
        if (!best_row || *at > best_at || (*at == best_at && row > *best_row)) {
            best_row = row;
            best_at = *at;
        }
    }
    if (!best_row) return nullptr;
    auto one = db.prepare(std::string("SELECT ") + CONTENT_COLUMNS +
                          " FROM djmdSongHistory h JOIN djmdContent c ON c.ID = h.ContentID" +
                          CONTENT_JOINS + " WHERE h.rowid = ?1");
    one.bind(1, *best_row);
    // When the newest row has no matching track the answer is nullptr; an older row is not tried
    // instead.
    if (!one.step()) return nullptr;
    auto content = read_content(one, 0);
    if (!content || !content->has_title()) return nullptr;
    return std::make_shared<const RekordboxNowPlayingEntry>(content->id, *content->title,
                                                            content->artist, best_at);
}

library::PlayEntryPtr NowPlaying::poll() {
    ++_checks;
    // Unchanged files cannot hold a newer row: skip the query as well as the decryption.
    if (_db->refresh()) _stale = true;
    if (!_stale) return nullptr;
    auto entry = latest();
    // Cleared only once latest has returned. If it throws, the flag stays set and the next poll
    // reads again even when the files have not changed since.
    _stale = false;
    if (!entry) return nullptr;
    if (!_reported) {
        _reported = entry->created_at();  // already playing when we started: not reported
        return nullptr;
    }
    // A file change that brings no later start time ends here, so the same play is not reported
    // twice.
    if (entry->created_at() <= *_reported) return nullptr;
    _reported = entry->created_at();
    return entry;
}

}  // namespace tavelo::rekordbox
