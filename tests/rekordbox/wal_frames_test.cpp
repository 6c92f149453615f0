// Which frames of a write-ahead log count: built by hand here, since SQLite never writes the
// broken tails a crash or a restarted log leaves.
#include "sources/rekordbox/wal_frames.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/bytes.h"

namespace tavelo::rekordbox {
namespace {

// Builds write-ahead logs in memory and checks which page copies committed_frames accepts from
// them. Log writes a valid header and then appends frames, carrying one running checksum from the
// header through each frame, so frames must be added in log order. Each page is filled with a
// single byte value, which lets _pages tell from one byte which frame a page was taken from.
// Damage is done to the finished bytes, or by passing another salt.
constexpr std::size_t PS = 512;  // small pages keep the logs small; the rules do not change

struct Log {
    std::vector<std::uint8_t> bytes;
    std::uint32_t s0 = 0, s1 = 0;
    bool big_endian;

    explicit Log(bool be = true, std::uint32_t page_size = PS) : big_endian(be) {
        core::ByteWriter w;
        // The fields are stored big-endian whatever the magic says; only the words fed to the
        // checksum change order. These six words make 24 bytes, and the two checksum words added
        // below bring the header to 32.
        w.u32_be(be ? WAL_MAGIC_BE : WAL_MAGIC_LE).u32_be(3007000).u32_be(page_size).u32_be(0);
        w.u32_be(0x11111111).u32_be(0x22222222);
        add(w.data());
        w.u32_be(s0).u32_be(s1);
        bytes = w.take();
    }
    // SQLite's running checksum, words in the order the magic names.
    void add(core::ByteSpan b) {
        core::ByteReader r(b);
        while (r.remaining() >= 8) {
            const std::uint32_t a = (big_endian ? r.u32_be() : r.u32_le()).value();
            const std::uint32_t c = (big_endian ? r.u32_be() : r.u32_le()).value();
            // The second sum uses the first one after its update, so the two lines can't be
            // swapped. From zero, the words 1 and 2 give s0 = 1 and s1 = 3; the words 3 and 4 then
            // give 7 and 14. Overflow wraps at 32 bits, as the format expects.
            s0 += a + s1;
            s1 += c + s0;
        }
    }
    // Appends a frame of page `no` filled with `fill`; `commit` is the database size or 0.
    std::size_t frame(std::uint32_t no, std::uint32_t commit, std::uint8_t fill,
                      std::uint32_t salt1 = 0x11111111) {
        const std::size_t at = bytes.size();
        const std::vector<std::uint8_t> page(PS, fill);
        core::ByteWriter w;
        w.u32_be(no).u32_be(commit).u32_be(salt1).u32_be(0x22222222);
        // Only the page number and the commit field are summed, not the salts. A frame with an old
        // salt therefore still has a correct checksum and has to be refused for its salt alone.
        add(core::ByteSpan(w.data()).first(8));
        add(page);
        w.u32_be(s0).u32_be(s1).bytes(page);
        bytes.insert(bytes.end(), w.data().begin(), w.data().end());
        return at + WAL_FRAME_HEADER_SIZE;
    }
};

std::vector<std::pair<std::uint32_t, std::uint8_t>> _pages(const Log& log, const WalCommits& c) {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
    for (const auto& p : c.pages) out.emplace_back(p.page_no, log.bytes[p.offset]);
    return out;
}

using Pages = std::vector<std::pair<std::uint32_t, std::uint8_t>>;

TEST(WalFrames, TheNewestCommittedCopyOfEachPageCounts) {
    for (bool be : {true, false}) {
        SCOPED_TRACE(be ? "big-endian checksums" : "little-endian checksums");
        Log log(be);
        log.frame(2, 0, 0xa1);
        log.frame(3, 3, 0xa2);  // commit: 3 pages
        log.frame(2, 0, 0xb1);
        log.frame(4, 4, 0xb2);  // commit: 4 pages
        log.frame(3, 0, 0xc1);  // a transaction still being written
        // Page 2 comes from the third frame, not the first. Page 3 keeps 0xa2 because no commit
        // follows the 0xc1 copy. The expected list is in page order, not log order.
        auto c = committed_frames(log.bytes, PS);
        EXPECT_EQ(c.db_pages, 4u);
        EXPECT_EQ(_pages(log, c), (Pages{{2, 0xb1}, {3, 0xa2}, {4, 0xb2}}));
    }
}

TEST(WalFrames, BrokenTailsEndTheLog) {
    struct Case {
        const char* name;
        std::function<void(Log&)> damage;
        std::uint32_t db_pages;
        Pages pages;
    };
    // Each damage is applied after two good frames that commit 3 pages. A bad third frame must
    // leave that commit standing, while a bad header voids the whole log. Byte 17 lies in the
    // first salt, and flipping 0x04 in byte 10 turns the page size from 512 into 1536.
    const std::vector<Case> cases = {
        {"left over from before a restart (old salt)",
         [](Log& l) { l.frame(5, 5, 0xdd, 0x99999999); },
         3,
         {{2, 0xa1}, {3, 0xa2}}},
        {"a torn frame (checksum fails)",
         [](Log& l) {
             auto at = l.frame(5, 5, 0xdd);
             l.bytes[at + 10] ^= 1;
         },
         3,
         {{2, 0xa1}, {3, 0xa2}}},
        {"cut inside a frame",
         [](Log& l) {
             l.frame(5, 5, 0xdd);
             l.bytes.resize(l.bytes.size() - 7);
         },
         3,
         {{2, 0xa1}, {3, 0xa2}}},
        {"a header that fails its checksum", [](Log& l) { l.bytes[17] ^= 1; }, 0, {}},
        {"another page size", [](Log& l) { l.bytes[10] ^= 0x04; }, 0, {}},
        {"only a header", [](Log& l) { l.bytes.resize(WAL_HEADER_SIZE); }, 0, {}},
        {"shorter than a header", [](Log& l) { l.bytes.resize(10); }, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        log.frame(2, 0, 0xa1);
        log.frame(3, 3, 0xa2);
        c.damage(log);
        auto got = committed_frames(log.bytes, PS);
        EXPECT_EQ(got.db_pages, c.db_pages);
        EXPECT_EQ(_pages(log, got), c.pages);
    }
}

TEST(WalFrames, ACommitThatShrinksTheDatabaseDropsPagesBeyondIt) {
    Log log;
    // Page 5 is validly committed here, but the next commit sets the size to 2 pages, so it must
    // not be returned.
    log.frame(5, 5, 0xa1);
    log.frame(2, 2, 0xa2);  // e.g. after a vacuum
    auto c = committed_frames(log.bytes, PS);
    EXPECT_EQ(c.db_pages, 2u);
    EXPECT_EQ(_pages(log, c), (Pages{{2, 0xa2}}));
}

}  // namespace
}  // namespace tavelo::rekordbox
