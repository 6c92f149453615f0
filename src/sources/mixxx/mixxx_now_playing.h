// Mixxx's now-playing poller: the newest row of the newest history playlist is the track on air.
//
// Mixxx adds a row to the history playlist of its run when a deck becomes the playing, audible
// one, and rewrites mixxxdb.sqlite in place (journal mode "delete"). The poller keeps one
// read-only connection and looks at the file before each poll: a file that has not changed since
// the last read (same device, inode, size and modification time) is not queried at all, and
// neither is a file Mixxx is writing (its "-journal" stands beside it). The first read, made when
// the poller is built, only notes where the history stands, so what played before is not
// reported; afterwards each new newest row is reported once (a row that is the newest only
// because the DJ removed the later ones from the history is not new). A file replaced at the same
// path (deleted and written anew, or moved over it) or cut short is reopened, as the open
// connection would go on reading the old one.
//
// Used from one thread (the watcher's). Construction and `poll` throw library::NotFound when the
// file is not there; a damaged or foreign database is a std::runtime_error naming the path.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/sqlite.h"
#include "library/now_playing.h"
#include "sources/mixxx/mixxx_adapter.h"

namespace tavelo::mixxx {

// A play as the watcher sees it; resolved by its library id.
class EntryRef : public library::PlayEntry {
  public:
    explicit EntryRef(MixxxPlay p);
    const MixxxPlay& play() const { return _p; }

    std::string display() const override;
    std::string track_id() const override { return _track_id; }
    std::string match_key() const override { return _match_key; }
    std::string artist() const override { return _p.artist; }
    std::string title() const override { return _p.title; }
    std::string genre() const override { return _p.genre; }
    std::optional<double> bpm() const override { return _p.bpm; }
    std::string camelot() const override { return _p.camelot; }
    std::optional<std::int64_t> duration_s() const override { return _p.duration_s; }

  private:
    MixxxPlay _p;
    std::string _track_id, _match_key;
};

// The play behind an entry made here, or nullptr for any other kind's entry.
const MixxxPlay* as_play(const library::PlayEntry& entry);

class NowPlaying : public library::NowPlayingPoller {
  public:
    // `path`: mixxxdb.sqlite or the folder holding it.
    explicit NowPlaying(const std::string& path);

    // A play that started since the previous read, or absent.
    std::optional<MixxxPlay> poll_play();
    library::PlayEntryPtr poll() override;

    // How many polls found the file changed and read it.
    std::int64_t queries() const { return _queries; }
    const std::string& path() const { return _path; }

  private:
    struct FileState {
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = -1, mtime_ns = 0;
        bool operator==(const FileState&) const = default;
    };
    FileState _look() const;

    std::string _path;
    core::Db _db;
    std::optional<FileState> _read;    // the file as the last successful read found it
    std::optional<FileState> _opened;  // the file the connection was opened on
    bool _primed = false;
    bool _is_news(const MixxxPlay& p) const;
    std::optional<MixxxPlay> _last_play;  // the newest row at the last read
    std::int64_t _queries = 0;
};

}  // namespace tavelo::mixxx
