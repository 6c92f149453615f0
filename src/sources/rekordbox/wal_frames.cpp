#include "sources/rekordbox/wal_frames.h"

#include <algorithm>
#include <map>

namespace tavelo::rekordbox {
namespace {

std::uint32_t _be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint32_t _le32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           std::uint32_t{p[0]};
}

struct Checksum {
    std::uint32_t s0 = 0, s1 = 0;
    bool big_endian = true;

    // `n` is a multiple of 8, as every range the log checksums is.
    void add(const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::uint32_t a = big_endian ? _be32(p + i) : _le32(p + i);
            std::uint32_t b = big_endian ? _be32(p + i + 4) : _le32(p + i + 4);
            s0 += a + s1;
            s1 += b + s0;
        }
    }
    bool matches(const std::uint8_t* p) const { return s0 == _be32(p) && s1 == _be32(p + 4); }
};

}  // namespace

WalCommits committed_frames(std::span<const std::uint8_t> wal, std::size_t page_size) {
    WalCommits out;
    if (wal.size() < WAL_HEADER_SIZE) return out;
    const std::uint8_t* h = wal.data();
    const std::uint32_t magic = _be32(h);
    if (magic != WAL_MAGIC_LE && magic != WAL_MAGIC_BE) return out;
    if (_be32(h + 8) != page_size) return out;
    Checksum sum;
    sum.big_endian = magic == WAL_MAGIC_BE;
    sum.add(h, 24);
    if (!sum.matches(h + 24)) return out;

    const std::size_t frame_size = WAL_FRAME_HEADER_SIZE + page_size;
    std::map<std::uint32_t, std::size_t> pending, committed;
    for (std::size_t at = WAL_HEADER_SIZE; wal.size() - at >= frame_size; at += frame_size) {
        const std::uint8_t* f = wal.data() + at;
        const std::uint32_t page_no = _be32(f);
        if (page_no == 0 || _be32(f + 8) != _be32(h + 16) || _be32(f + 12) != _be32(h + 20)) break;
        sum.add(f, 8);
        sum.add(f + WAL_FRAME_HEADER_SIZE, page_size);
        if (!sum.matches(f + 16)) break;
        pending[page_no] = at + WAL_FRAME_HEADER_SIZE;
        if (const std::uint32_t size = _be32(f + 4); size != 0) {
            for (const auto& [no, offset] : pending) committed[no] = offset;
            pending.clear();
            out.db_pages = size;
        }
    }
    for (const auto& [no, offset] : committed)
        if (no <= out.db_pages) out.pages.push_back({no, offset});
    return out;
}

}  // namespace tavelo::rekordbox
