/*
 * Follows the play history by the rowid of its newest item. Each poll first makes sure the open
 * connection belongs to the file now at the path, then reads the newest row and compares its rowid
 * with the last one noted. What passes is wrapped for the watcher as an EntryRef.
 */
#include "sources/djay/djay_now_playing.h"

#include <sys/stat.h>

#include "library/normalize.h"
#include "sources/djay/djay_engine_bridge.h"

namespace tavelo::djay {

std::string NowPlayingEntry::display() const { return library::display_of(artist, title); }

std::string EntryRef::match_key() const { return library::make_match_key(_e.artist, _e.title); }

// _path is declared before _db, so the connection opens the path that was found, not the argument.
NowPlaying::NowPlaying(const std::optional<std::string>& path)
    : _path(find_db_or_throw(path)), _db(open_db(_path)) {
    _follow_file();
}

void NowPlaying::_follow_file() {
    struct stat sb {};
    if (::stat(_path.c_str(), &sb) != 0) return;  // the query says what is wrong
    const auto device = static_cast<std::uint64_t>(sb.st_dev);
    const auto inode = static_cast<std::uint64_t>(sb.st_ino);
    const auto size = static_cast<std::int64_t>(sb.st_size);
    // _size is -1 until the constructor's call, which therefore only notes the file. Later, growth
    // from 8192 to 12288 keeps the connection, while a drop to 4096 reopens it.
    const bool other = _size >= 0 && (device != _device || inode != _inode || size < _size);
    if (other) _db = open_db(_path);
    _device = device;
    _inode = inode;
    _size = size;
}

std::optional<NowPlayingEntry> NowPlaying::latest() {
    auto st = _db.prepare(
        "SELECT rowid, data FROM database2 WHERE collection = ? ORDER BY rowid DESC LIMIT 1");
    st.bind(1, HISTORY_ITEMS);
    if (!st.step()) return std::nullopt;
    const auto blob = st.get_blob(1);
    HistoryItemValues v = read_history_item(Bytes(blob.data(), blob.size()));
    if (!v.title || !v.artist) return std::nullopt;
    return NowPlayingEntry{std::move(v.uuid), std::move(*v.title), std::move(*v.artist),
                           st.get_int(0)};
}

std::optional<NowPlayingEntry> NowPlaying::poll_entry() {
    ++_checks;
    _follow_file();
    auto e = latest();
    // The first poll only notes where the history stands, whether or not it holds anything, so
    // the first track played after an empty history is still reported.
    const bool first = !_primed;
    _primed = true;
    if (!e || e->rowid == _last_rowid) return std::nullopt;
    // Noted before the first-poll return, or the second poll would report the old track: rowids
    // 40, 41, 41 give nothing, 41, nothing.
    _last_rowid = e->rowid;
    if (first) return std::nullopt;
    return e;
}

library::PlayEntryPtr NowPlaying::poll() {
    auto e = poll_entry();
    if (!e) return nullptr;
    return std::make_shared<EntryRef>(std::move(*e));
}

}  // namespace tavelo::djay
