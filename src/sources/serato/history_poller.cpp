#include "sources/serato/history_bridge.h"

namespace tavelo::serato {

library::PlayEntryPtr EntryRef::with_length_sec(std::int64_t seconds) const {
    Entry copy = _e;
    copy.length_sec = seconds;
    return std::make_shared<EntryRef>(std::move(copy));
}

const Entry* as_entry(const library::PlayEntry& entry) {
    const auto* ref = dynamic_cast<const EntryRef*>(&entry);
    return ref ? &ref->entry() : nullptr;
}

NowPlaying::NowPlaying(std::optional<std::string> path)
    : _path(path ? std::move(*path) : master_db()) {}

std::optional<Entry> NowPlaying::poll_entry() {
    double stamp = freshness(_path);
    if (stamp == 0.0 || stamp == _last_stamp) return std::nullopt;
    ++_checks;
    // The stamp is kept only once the read worked, so a failed read (a lock held past the busy
    // timeout, say) is retried on the next poll instead of waiting for Serato's next write.
    std::vector<Entry> newest = recent(_path, 1);
    _last_stamp = stamp;
    bool priming = !_primed;
    _primed = true;
    if (newest.empty() || newest.front().id == _last_id) return std::nullopt;
    _last_id = newest.front().id;
    // What was loaded before the poller started is not news.
    if (priming) return std::nullopt;
    return std::move(newest.front());
}

library::PlayEntryPtr NowPlaying::poll() {
    std::optional<Entry> e = poll_entry();
    if (!e) return nullptr;
    return std::make_shared<EntryRef>(std::move(*e));
}

std::optional<Entry> NowPlaying::latest() {
    std::vector<Entry> newest = recent(_path, 1);
    if (newest.empty()) return std::nullopt;
    return std::move(newest.front());
}

Entry NowPlaying::fresh(const Entry& entry) {
    std::optional<Entry> again = entry_by_id(entry.id, _path);
    return again ? std::move(*again) : entry;
}

library::PlayEntryPtr NowPlaying::fresh(const library::PlayEntryPtr& entry) {
    const Entry* e = entry ? as_entry(*entry) : nullptr;
    if (!e) return entry;
    std::optional<Entry> again = entry_by_id(e->id, _path);
    if (!again) return entry;
    return std::make_shared<EntryRef>(std::move(*again));
}

bool NowPlaying::ended(const Entry& entry) {
    for (const Entry& e : recent(_path, ENDED_LOOKBACK)) {
        if (e.id == entry.id) return e.end_time && *e.end_time > 0;
    }
    return false;
}

bool NowPlaying::ended(const library::PlayEntry& entry) {
    const Entry* e = as_entry(entry);
    return e ? ended(*e) : false;
}

}  // namespace tavelo::serato
