// djay Pro's now-playing poller: the newest "historySessionItems" row is the track on air.
//
// djay appends one history item whenever a track starts; the poller keeps one read-only
// connection for its life and reports each new newest item once. Its first poll only remembers
// where the history stands, so a track already playing when it opens is not reported. A file
// replaced at the same path or cut short is reopened on the next poll. Used from
// one thread (the watcher's). Construction throws library::NotFound when there is no library
// file; queries throw core::SqliteError.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/sqlite.h"
#include "library/now_playing.h"
#include "sources/djay/djay_adapter.h"

namespace tavelo::djay {

struct NowPlayingEntry {
    std::string uuid;  // may be empty
    std::string title;
    std::string artist;
    std::int64_t rowid = 0;

    std::string display() const;
};

// A NowPlayingEntry as the watcher sees it; resolved by the match key of artist and title.
class EntryRef : public library::PlayEntry {
  public:
    explicit EntryRef(NowPlayingEntry e) : _e(std::move(e)) {}
    const NowPlayingEntry& entry() const { return _e; }

    std::string display() const override { return _e.display(); }
    std::string artist() const override { return _e.artist; }
    std::string title() const override { return _e.title; }
    std::string match_key() const override;

  private:
    NowPlayingEntry _e;
};

class NowPlaying : public library::NowPlayingPoller {
  public:
    // `path`: the library file (absent: discover_db_path). A path that is not an existing file
    // is a NotFound failure, like no library at all.
    explicit NowPlaying(const std::optional<std::string>& path = std::nullopt);

    // The newest history item, or absent when there is none or it lacks a title or an artist.
    std::optional<NowPlayingEntry> latest();
    // A history item that started since the previous call, or absent.
    std::optional<NowPlayingEntry> poll_entry();
    library::PlayEntryPtr poll() override;

    std::int64_t checks() const { return _checks; }
    const std::string& path() const { return _path; }

  private:
    // Reopens the file when another one now stands at the path (deleted and written anew, or
    // moved over it) or it got shorter: the open connection would go on reading the old one.
    void _follow_file();

    std::string _path;
    core::Db _db;
    std::uint64_t _device = 0, _inode = 0;
    std::int64_t _size = -1;
    bool _primed = false;
    std::optional<std::int64_t> _last_rowid;
    std::int64_t _checks = 0;
};

}  // namespace tavelo::djay
