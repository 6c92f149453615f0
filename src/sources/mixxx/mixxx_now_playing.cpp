#include "sources/mixxx/mixxx_now_playing.h"

#include <sys/stat.h>

#include <filesystem>

#include "library/normalize.h"
#include "sources/mixxx/mixxx_bridge.h"

namespace tavelo::mixxx {

EntryRef::EntryRef(MixxxPlay p) : _p(std::move(p)) {
    const auto ids = library::make_identities(_p.artist, _p.title, _p.duration_s);
    _track_id = library::identity_hex(ids.track_id);
    _match_key = library::identity_hex(ids.match_key);
}

std::string EntryRef::display() const { return library::display_of(_p.artist, _p.title); }

const MixxxPlay* as_play(const library::PlayEntry& entry) {
    const auto* ref = dynamic_cast<const EntryRef*>(&entry);
    return ref ? &ref->play() : nullptr;
}

NowPlaying::NowPlaying(const std::string& path) : _path(find_db_or_throw(path)) {
    _opened = _look();
    _db = open_db(_path);
    // Where the history stands now, so that once the poller exists every later play is news. A
    // read that fails here (Mixxx holding its lock) leaves that to the first poll.
    try {
        poll_play();
    } catch (const core::SqliteError&) {
    }
}

NowPlaying::FileState NowPlaying::_look() const {
    struct stat sb {};
    if (::stat(_path.c_str(), &sb) != 0)
        throw library::NotFound("the Mixxx library " + _path + " is gone");
    return {static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino),
            static_cast<std::int64_t>(sb.st_size),
            static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec};
}

std::optional<MixxxPlay> NowPlaying::poll_play() {
    const FileState now = _look();
    if (_read && now == *_read) return std::nullopt;
    // Mixxx is inside a write: its journal stands beside the file until the write is done. A
    // reader now would only hold Mixxx's next write up (in this journal mode readers block the
    // writer's commit), so the file is read on a later poll, once the write is over.
    std::error_code ec;
    if (std::filesystem::exists(_path + "-journal", ec)) return std::nullopt;
    if (_opened && (now.device != _opened->device || now.inode != _opened->inode ||
                    now.size < _opened->size)) {
        _db = open_db(_path);
        _opened = now;
    }
    ++_queries;
    std::optional<MixxxPlay> newest = newest_play(_db);
    // The state is kept only once the read worked, so a read that failed (Mixxx held its lock
    // past the busy wait) is tried again on the next poll instead of waiting for Mixxx's next
    // write.
    _read = now;
    if (_opened) _opened->size = std::max(_opened->size, now.size);
    const bool first = !_primed;
    _primed = true;
    if (!newest) return std::nullopt;
    const bool news = _is_news(*newest);
    _last_play = newest;
    if (first || !news) return std::nullopt;
    return newest;
}

// A row later in the history than the newest at the last read, or another row in its place (the
// DJ removed the newest entry and a new play took its position). A row that only became the
// newest because a later one was removed was reported (or passed over) before: it is no news.
bool NowPlaying::_is_news(const MixxxPlay& p) const {
    if (!_last_play) return true;
    const MixxxPlay& l = *_last_play;
    if (p.session_id != l.session_id) return p.session_id > l.session_id;
    if (p.position != l.position) return p.position > l.position;
    return p.id != l.id || p.track_id != l.track_id || p.start_time != l.start_time;
}

library::PlayEntryPtr NowPlaying::poll() {
    auto p = poll_play();
    if (!p) return nullptr;
    return std::make_shared<EntryRef>(std::move(*p));
}

}  // namespace tavelo::mixxx
