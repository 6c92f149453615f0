// The night's record: every track that became current since the service started or since the
// DJ started a new night, in order, with its start, deck and whether it was one of the offered
// suggestions. It is held by the service and handed to each Brain it builds, so a library switch
// within the night keeps it; a Brain built on its own keeps one of its own.
//
// The list drawn from it leaves out the plays that stayed current for less than the skip rule
// (a skip, or a re-cue of a track that is then played again) and counts them; the last track
// stays in while it is current. A track played again right after such left-out plays, or
// reported again by the next library after a switch, is one play.
//
// Thread-safe: one leaf mutex of its own, held for in-memory work only. A Brain calls `begin`
// and `mark_from_suggestion` while it holds its own _lock.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/bridge_common.h"
#include "server/setlist.h"

namespace tavelo::server {

// The folder of the home data folder where the lists of past nights are kept.
inline constexpr const char* SETS_FOLDER = "sets";

// One track change, as the track was when it became current.
struct NightRow {
    double start = 0.0;
    std::string identity;  // the portable track id: the same track in any library
    std::string artist;
    std::string title;
    std::optional<double> bpm;
    std::string key;
    std::string deck;
    bool from_suggestion = false;
    std::string file;
    std::optional<std::int64_t> duration_s;
};

NightRow night_row(const library::EngineTrack& t, double start, std::string deck);

// The tracks of `rows` (in order) as of `now`, with the skip rule applied; date and first_start
// are left empty.
SetList build_setlist(const std::vector<NightRow>& rows, double now, double min_play_s);

// The local date (YYYY-MM-DD) and time of day (HH:MM) of `t` in this computer's time zone.
std::string local_date(double t);
std::string local_time_hhmm(double t);

struct NightCopy {
    SetList list;
    std::string stem;  // "YYYY-MM-DD-HHMM" of the night's local start, for its files
};

class NightRecord {
  public:
    // `min_play_s`: a play current for less than this many seconds is a skip (the
    // SETLIST_MIN_PLAY_S setting).
    NightRecord(double started_at, double min_play_s);

    // A track became current at row.start; answers the serial `mark_from_suggestion` takes.
    std::uint64_t begin(NightRow row);
    // Whether the track begun as `serial` was one of the suggestions (known a moment later).
    void mark_from_suggestion(std::uint64_t serial, bool took);
    // Tonight's list as of `now`.
    NightCopy snapshot(double now) const;
    // Starts a new night at `now`; answers the list of the night that ended.
    NightCopy reset(double now);
    double started_at() const;

  private:
    NightCopy _copy_locked(double now) const;

    mutable std::mutex _m;  // leaf; guards everything below
    double _started_at;
    const double _min_play_s;
    std::vector<NightRow> _rows;
    std::uint64_t _first_serial = 1;  // the serial of _rows[0]
};

// Writes `list` as <stem>.txt and <stem>.csv in `folder` (made when missing), each whole through
// a temporary sibling; a stem whose files exist already (another night, or the same one saved
// before) gets "-2", "-3", ... so no file is ever replaced. Answers the two paths; throws
// std::runtime_error naming the path when the disk refuses.
std::vector<std::filesystem::path> save_setlist_files(const std::filesystem::path& folder,
                                                      const std::string& stem, const SetList& list);

// Saves a night that has tracks as save_setlist_files does, in `data_folder`/sets, and prints
// where (or, after two blanks, why it could not, also handed to `note`). Answers the two paths;
// none for an empty night or a failure. Never throws.
std::vector<std::filesystem::path> keep_night(
    const std::filesystem::path& data_folder, const NightCopy& night,
    const std::function<void(const std::string&)>& note = {});

}  // namespace tavelo::server
