/*
 * Keeps the night's track changes as raw rows and draws a set list from them only when one is
 * asked for, so the skip rule is applied afresh to the whole night as of the given time. Rows come
 * in through begin, may be marked later by serial, and go out through snapshot or reset, which
 * share one locked helper. Saving works on a finished copy, so the disk is written without the
 * record's lock.
 */
#include "server/night_record.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/log.h"

namespace tavelo::server {
namespace {

// Floor, not a plain cast, so a time before 1970 also rounds down; localtime_r fills a struct of
// our own, which threads do not share.
std::string _local(double t, const char* format) {
    const auto secs = static_cast<std::time_t>(std::floor(t));
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &local);
    return buf;
}

SetListTrack _track(const NightRow& r) {
    SetListTrack t;
    t.start = r.start;
    t.artist = r.artist;
    t.title = r.title;
    t.bpm = r.bpm;
    t.key = r.key;
    t.deck = r.deck;
    t.from_suggestion = r.from_suggestion;
    t.file = r.file;
    t.duration_s = r.duration_s;
    return t;
}

}  // namespace

NightRow night_row(const library::EngineTrack& t, double start, std::string deck) {
    NightRow r;
    r.start = start;
    r.identity = t.track_id();
    r.artist = t.artist;
    r.title = t.title;
    r.bpm = t.bpm;
    r.key = t.camelot;
    r.deck = std::move(deck);
    r.file = t.file_path.value_or("");
    r.duration_s = t.duration_s;
    return r;
}

// With min_play_s 30 and rows A at 0, B at 100 and A at 110, as of 400: A is kept, B lasts 10 and
// is left out, and the second A stretches the first to 400 - 0 = 400. The answer is one track with
// left_out 1.
SetList build_setlist(const std::vector<NightRow>& rows, double now, double min_play_s) {
    SetList out;
    std::string last_kept;  // the identity of the last track kept
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const NightRow& r = rows[i];
        const bool last = i + 1 == rows.size();
        const double until = last ? std::max(now, r.start) : rows[i + 1].start;
        // Tested before the skip rule, so a short return to the kept track lengthens it and is not
        // counted as left out. An empty identity never matches.
        if (!out.tracks.empty() && !r.identity.empty() && r.identity == last_kept) {
            // The same track again after nothing but left-out plays (or reported once more by
            // the next library after a switch): the same play going on.
            out.tracks.back().played_s = until - out.tracks.back().start;
            continue;
        }
        // A play of exactly min_play_s stays in. A last row listed now can still drop out of a
        // later list, once another track follows it too soon.
        if (until - r.start < min_play_s && !last) {
            ++out.left_out;
            continue;
        }
        SetListTrack t = _track(r);
        t.played_s = until - r.start;
        out.tracks.push_back(std::move(t));
        last_kept = r.identity;
    }
    // Offsets count from the first kept track, not the first row, so the list starts at 0 even
    // after left-out plays.
    const double first = out.tracks.empty() ? 0.0 : out.tracks.front().start;
    std::int64_t position = 0;
    for (auto& t : out.tracks) {
        t.position = ++position;
        t.offset_s = t.start - first;
    }
    return out;
}

std::string local_date(double t) { return _local(t, "%Y-%m-%d"); }
std::string local_time_hhmm(double t) { return _local(t, "%H:%M"); }

NightRecord::NightRecord(double started_at, double min_play_s)
    : _started_at(started_at), _min_play_s(min_play_s) {}

std::uint64_t NightRecord::begin(NightRow row) {
    std::lock_guard g(_m);
    _rows.push_back(std::move(row));
    return _first_serial + _rows.size() - 1;
}

void NightRecord::mark_from_suggestion(std::uint64_t serial, bool took) {
    std::lock_guard g(_m);
    // A serial from before the last new night, or one not given yet, names nothing.
    if (serial < _first_serial || serial - _first_serial >= _rows.size()) return;
    _rows[serial - _first_serial].from_suggestion = took;
}

// The caller holds _m, which one thread can't lock twice. The date comes from the night's start,
// so a night that runs past midnight keeps its first date.
NightCopy NightRecord::_copy_locked(double now) const {
    NightCopy c{build_setlist(_rows, now, _min_play_s), ""};
    c.list.date = local_date(_started_at);
    if (!c.list.tracks.empty()) c.list.first_start = local_time_hhmm(c.list.tracks.front().start);
    c.stem = _local(_started_at, "%Y-%m-%d-%H%M");
    return c;
}

NightCopy NightRecord::snapshot(double now) const {
    std::lock_guard g(_m);
    return _copy_locked(now);
}

NightCopy NightRecord::reset(double now) {
    std::lock_guard g(_m);
    NightCopy ended = _copy_locked(now);
    // Needs the size, so it comes before the clear. After five rows from serial 1 the next is 6,
    // and a late mark for 1 to 5 finds nothing.
    _first_serial += _rows.size();
    _rows.clear();
    _started_at = now;
    return ended;
}

double NightRecord::started_at() const {
    std::lock_guard g(_m);
    return _started_at;
}

std::vector<std::filesystem::path> save_setlist_files(const std::filesystem::path& folder,
                                                      const std::string& stem,
                                                      const SetList& list) {
    const std::string text = setlist_text(list);
    const std::string csv = setlist_csv(list);
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
        const auto txt_path = folder / (name + ".txt");
        const auto csv_path = folder / (name + ".csv");
        std::error_code ec;
        // Looked for before the text is written, so a name whose CSV is already there gets no
        // stray text file.
        if (std::filesystem::exists(csv_path, ec)) continue;
        if (!core::write_new_file_atomic(txt_path, text)) continue;
        // Another writer took the list's CSV name between the look and the write: this night
        // moves on to the next name, leaving its text where it is.
        if (!core::write_new_file_atomic(csv_path, csv)) continue;
        return {txt_path, csv_path};
    }
}

std::vector<std::filesystem::path> keep_night(const std::filesystem::path& data_folder,
                                              const NightCopy& night,
                                              const std::function<void(const std::string&)>& note) {
    if (night.list.tracks.empty()) return {};
    try {
        auto paths = save_setlist_files(data_folder / SETS_FOLDER, night.stem, night.list);
        const auto n = night.list.tracks.size();
        core::log_line("  the set list of the night (" + std::to_string(n) +
                       (n == 1 ? " track" : " tracks") + ") is kept in:");
        for (const auto& p : paths) core::log_line("    " + p.string());
        return paths;
    } catch (const std::exception& e) {
        const std::string why = std::string("couldn't keep the night's set list: ") + e.what();
        core::log_line("  " + why);
        if (note) note(why);
        return {};
    }
}

}  // namespace tavelo::server
