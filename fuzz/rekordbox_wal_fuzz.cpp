// libFuzzer target: the committed frames of a SQLite write-ahead log, as rekordbox's -wal files
// are read. Beyond the sanitizers' checks it traps when a result breaks what the reader
// promises: every committed page lies inside the log, once, in page order, within the database
// size of the last commit.
#include <cstddef>
#include <cstdint>

#include "sources/rekordbox/wal_frames.h"

using namespace tavelo::rekordbox;

namespace {

void _check(bool ok) {
    if (!ok) __builtin_trap();
}

void _run(std::span<const std::uint8_t> wal, std::size_t page_size) {
    const WalCommits c = committed_frames(wal, page_size);
    _check(c.pages.empty() || c.db_pages > 0);
    std::uint32_t last = 0;
    for (const auto& p : c.pages) {
        _check(p.page_no > last && p.page_no <= c.db_pages);
        _check(p.offset >= WAL_HEADER_SIZE + WAL_FRAME_HEADER_SIZE);
        _check(p.offset <= wal.size() && wal.size() - p.offset >= page_size);
        _check((p.offset - WAL_HEADER_SIZE) % (WAL_FRAME_HEADER_SIZE + page_size) ==
               WAL_FRAME_HEADER_SIZE);
        last = p.page_no;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> wal(data, size);
    // rekordbox's page size, and a small one so that short inputs hold whole frames.
    _run(wal, 4096);
    _run(wal, 512);
    return 0;
}
