// The VirtualDJ now-playing poller: follows the newest history file.
//
// VirtualDJ appends an entry to the day's history file a while after a track starts (its
// "history delay", 45 s unless settings.xml names one), so an entry's track is taken to have
// started that long before the entry's time. The first poll reports the newest entry only while
// its track is still playing; later polls report every new newest entry once.
//
// A last line without a line ending may still be being written: after the first poll it is left
// out until a poll finds the file unchanged, so a path cut in half is not reported. (The first
// poll takes the file as it is, so a finished last entry without a line ending is judged by
// still_playing like any other.)
//
// Built and used by one thread (the watcher's).
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "library/now_playing.h"
#include "sources/virtualdj/virtualdj_history.h"
#include "sources/virtualdj/virtualdj_paths.h"

namespace tavelo::virtualdj {

inline constexpr const char* NEVER_RAN = "VirtualDJ has never run on this machine";

// A history entry as the watcher sees it.
class VDJPlayEntry : public library::PlayEntry {
  public:
    explicit VDJPlayEntry(VDJHistoryEntry e) : _e(std::move(e)) {}
    const VDJHistoryEntry& entry() const { return _e; }

    std::string display() const override { return _e.display(); }
    std::string track_id() const override { return _e.track_id(); }
    std::string match_key() const override { return _e.match_key(); }
    std::string artist() const override { return _e.artist; }
    std::string title() const override { return _e.title; }
    std::string genre() const override { return _e.genre; }
    std::optional<double> bpm() const override { return _e.bpm; }
    std::string camelot() const override { return _e.key; }
    std::optional<std::int64_t> duration_s() const override { return _e.duration_s; }
    std::optional<std::string> file_path() const override { return _e.file_path; }

  private:
    VDJHistoryEntry _e;
};

class NowPlaying : public library::NowPlayingPoller {
  public:
    // Without `home`, the home folder of `places`; without either, throws library::NotFound
    // "VirtualDJ has never run on this machine". `lookup` gives the library's songs by local id
    // (may be empty).
    NowPlaying(std::optional<std::filesystem::path> home, TrackLookup lookup = {},
               core::Clock& clock = core::system_clock(), const Places& places = default_places());

    // The newest history file's last entry (re-read only when the file changed), or absent.
    std::optional<VDJHistoryEntry> latest() { return _newest(false); }
    // A play that started since the previous poll, completed from the library or the file.
    std::optional<VDJHistoryEntry> poll_entry();
    library::PlayEntryPtr poll() override;
    // Whether the entry's track, started delay_s before its entry's time, is still playing now.
    bool still_playing(const VDJHistoryEntry& entry) const;

    std::int64_t delay_s() const { return _delay_s; }
    std::int64_t checks() const { return _checks; }
    const std::filesystem::path& home() const { return _home; }

  private:
    struct Parsed {
        std::pair<std::int64_t, std::uintmax_t> stamp;  // modification time (ns), size
        std::vector<VDJHistoryEntry> entries;
        bool read = false;
        bool open_tail = false;  // the last entry's path line has no line ending yet
        bool settled = false;    // a poll since the change found the file unchanged
    };

    std::optional<VDJHistoryEntry> _newest(bool hold_open_tail);

    std::filesystem::path _home;
    TrackLookup _lookup;
    core::Clock& _clock;
    std::int64_t _delay_s;
    // Absent before the first poll; an empty marker after a first poll that found nothing.
    std::optional<std::pair<double, std::string>> _seen;
    std::map<std::filesystem::path, Parsed> _files;
    std::int64_t _checks = 0;
};

}  // namespace tavelo::virtualdj
