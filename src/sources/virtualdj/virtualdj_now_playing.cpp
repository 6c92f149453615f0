/*
 * Follows play history by polling. poll() wraps what poll_entry() returns; poll_entry() takes the
 * last entry from _newest(), drops it when it matches _seen, and otherwise completes it with
 * enrich(). Parsed files stay in _files under their path, so an unchanged file is not parsed
 * again. _seen and the settled flags carry over from call to call, so what a poll returns depends
 * on the polls before it.
 */
#include "sources/virtualdj/virtualdj_now_playing.h"

#include <sys/stat.h>

#include "core/atomic_file.h"
#include "sources/virtualdj/virtualdj_paths.h"

namespace fs = std::filesystem;

namespace tavelo::virtualdj {

namespace {

struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
};

std::optional<FileStamp> _stamp(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        static_cast<std::uintmax_t>(st.st_size)};
}

}  // namespace

NowPlaying::NowPlaying(std::optional<fs::path> home, TrackLookup lookup, core::Clock& clock,
                       const Places& places)
    : _lookup(std::move(lookup)), _clock(clock) {
    if (!home) home = home_folder(places);
    if (!home) throw library::NotFound(NEVER_RAN);
    _home = *home;
    _delay_s = history_delay_s(_home).value_or(DEFAULT_HISTORY_DELAY_S);
}

std::optional<VDJHistoryEntry> NowPlaying::_newest(bool hold_open_tail) {
    // The newest file by (modification time, file name).
    std::optional<fs::path> newest;
    FileStamp newest_stamp;
    for (const auto& f : history_files(_home)) {
        auto st = _stamp(f);
        if (!st) continue;
        // Equal modification times are decided by file name, the greater name winning, so the
        // choice does not depend on listing order.
        if (!newest || std::make_pair(st->mtime_ns, f.filename()) >
                           std::make_pair(newest_stamp.mtime_ns, newest->filename())) {
            newest = f;
            newest_stamp = *st;
        }
    }
    if (!newest) return std::nullopt;
    Parsed& parsed = _files[*newest];
    const std::pair<std::int64_t, std::uintmax_t> stamp{newest_stamp.mtime_ns, newest_stamp.size};
    // The stamp was taken before this read. If the file grows in between, the next call sees a
    // different stamp and reads it again, so no entry is missed.
    if (!parsed.read || parsed.stamp != stamp) {
        auto text = core::read_file(*newest);
        parsed.entries = text ? parse_history_text(*text, *newest, &parsed.open_tail)
                              : std::vector<VDJHistoryEntry>{};
        parsed.stamp = stamp;
        parsed.read = true;
        parsed.settled = false;
    } else {
        parsed.settled = true;
    }
    std::size_t n = parsed.entries.size();
    // With three entries and an open tail, the second is returned now and the third once a later
    // call finds the same stamp.
    if (hold_open_tail && parsed.open_tail && !parsed.settled && n > 0) --n;
    if (n == 0) return std::nullopt;
    return parsed.entries[n - 1];
}

std::optional<VDJHistoryEntry> NowPlaying::poll_entry() {
    ++_checks;
    auto entry = _newest(_seen.has_value());
    if (!entry) {
        // The empty marker ends the first-poll state, so a play that appears later is reported
        // without the still_playing check.
        if (!_seen) _seen.emplace();
        return std::nullopt;
    }
    std::pair<double, std::string> identity{entry->start_time, entry->file_path};
    if (_seen && *_seen == identity) return std::nullopt;
    const bool first = !_seen;
    // Set before the check below, so a first entry that has already finished is not looked at
    // again.
    _seen = std::move(identity);
    VDJHistoryEntry e = enrich(std::move(*entry), _lookup, true);
    // Must follow enrich(), which may supply the duration that still_playing() needs.
    if (first && !still_playing(e)) return std::nullopt;
    return e;
}

library::PlayEntryPtr NowPlaying::poll() {
    auto e = poll_entry();
    if (!e) return nullptr;
    return std::make_shared<VDJPlayEntry>(std::move(*e));
}

bool NowPlaying::still_playing(const VDJHistoryEntry& e) const {
    if (!e.duration_s || *e.duration_s == 0 || e.start_time == 0.0) return false;
    // With a delay of 45, an entry at 1000 lasting 200 seconds counts as playing until 1155.
    return _clock.now() <
           e.start_time - static_cast<double>(_delay_s) + static_cast<double>(*e.duration_s);
}

}  // namespace tavelo::virtualdj
