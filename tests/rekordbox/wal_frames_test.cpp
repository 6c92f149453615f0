// Which frames of a write-ahead log count: built by hand here, since SQLite never writes the
// broken tails a crash or a restarted log leaves.
#include "sources/rekordbox/wal_frames.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavelo::rekordbox {
namespace {

constexpr std::size_t PS = 512;  // small pages keep the logs small; the rules do not change

void _put(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

struct Log {
    std::vector<std::uint8_t> bytes;
    std::uint32_t s0 = 0, s1 = 0;
    bool big_endian;

    explicit Log(bool be = true, std::uint32_t page_size = PS)
        : bytes(WAL_HEADER_SIZE), big_endian(be) {
        _put(bytes, 0, be ? WAL_MAGIC_BE : WAL_MAGIC_LE);
        _put(bytes, 4, 3007000);
        _put(bytes, 8, page_size);
        _put(bytes, 16, 0x11111111);
        _put(bytes, 20, 0x22222222);
        add(bytes.data(), 24);
        _put(bytes, 24, s0);
        _put(bytes, 28, s1);
    }
    void add(const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 8) {
            auto word = [&](std::size_t o) {
                std::uint32_t v = 0;
                for (int k = 0; k < 4; ++k)
                    v |= std::uint32_t{p[o + k]} << (big_endian ? 24 - 8 * k : 8 * k);
                return v;
            };
            s0 += word(i) + s1;
            s1 += word(i + 4) + s0;
        }
    }
    // Appends a frame of page `no` filled with `fill`; `commit` is the database size or 0.
    std::size_t frame(std::uint32_t no, std::uint32_t commit, std::uint8_t fill,
                      std::uint32_t salt1 = 0x11111111) {
        const std::size_t at = bytes.size();
        bytes.resize(at + WAL_FRAME_HEADER_SIZE + PS, fill);
        _put(bytes, at, no);
        _put(bytes, at + 4, commit);
        _put(bytes, at + 8, salt1);
        _put(bytes, at + 12, 0x22222222);
        add(bytes.data() + at, 8);
        add(bytes.data() + at + WAL_FRAME_HEADER_SIZE, PS);
        _put(bytes, at + 16, s0);
        _put(bytes, at + 20, s1);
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
    log.frame(5, 5, 0xa1);
    log.frame(2, 2, 0xa2);  // e.g. after a vacuum
    auto c = committed_frames(log.bytes, PS);
    EXPECT_EQ(c.db_pages, 2u);
    EXPECT_EQ(_pages(log, c), (Pages{{2, 0xa2}}));
}

}  // namespace
}  // namespace tavelo::rekordbox
