#include "sources/rekordbox/wal_frames.h"

#include <map>
#include <optional>

#include "core/bytes.h"

namespace tavelo::rekordbox {
namespace {

struct WalHeader {
    std::uint32_t magic = 0, version = 0, page_size = 0, checkpoint = 0;
    std::uint32_t salt1 = 0, salt2 = 0, sum1 = 0, sum2 = 0;
};

struct FrameHeader {
    std::uint32_t page_no = 0, db_pages = 0, salt1 = 0, salt2 = 0, sum1 = 0, sum2 = 0;
};

// The words of the header or a frame header, all big-endian; absent when cut short.
std::optional<WalHeader> _read_header(core::ByteReader& r) {
    WalHeader h;
    for (std::uint32_t* word :
         {&h.magic, &h.version, &h.page_size, &h.checkpoint, &h.salt1, &h.salt2, &h.sum1, &h.sum2})
        *word = r.u32_be().value_or(0);
    return r.failed() ? std::nullopt : std::optional<WalHeader>(h);
}

std::optional<FrameHeader> _read_frame_header(core::ByteReader& r) {
    FrameHeader f;
    for (std::uint32_t* word : {&f.page_no, &f.db_pages, &f.salt1, &f.salt2, &f.sum1, &f.sum2})
        *word = r.u32_be().value_or(0);
    return r.failed() ? std::nullopt : std::optional<FrameHeader>(f);
}

// SQLite's running checksum: pairs of 32-bit words in the order the magic names.
struct Checksum {
    std::uint32_t s0 = 0, s1 = 0;
    bool big_endian = true;

    // Every range the log checksums is a whole number of word pairs.
    void add(core::ByteSpan bytes) {
        core::ByteReader r(bytes);
        while (r.remaining() >= 8) {
            const std::uint32_t a = (big_endian ? r.u32_be() : r.u32_le()).value_or(0);
            const std::uint32_t b = (big_endian ? r.u32_be() : r.u32_le()).value_or(0);
            s0 += a + s1;
            s1 += b + s0;
        }
    }
    bool matches(std::uint32_t sum1, std::uint32_t sum2) const { return s0 == sum1 && s1 == sum2; }
};

}  // namespace

WalCommits committed_frames(std::span<const std::uint8_t> wal, std::size_t page_size) {
    WalCommits out;
    core::ByteReader r(wal);
    const auto h = _read_header(r);
    if (!h || (h->magic != WAL_MAGIC_LE && h->magic != WAL_MAGIC_BE)) return out;
    if (h->page_size != page_size) return out;
    Checksum sum;
    sum.big_endian = h->magic == WAL_MAGIC_BE;
    sum.add(wal.first(24));
    if (!sum.matches(h->sum1, h->sum2)) return out;

    std::map<std::uint32_t, std::size_t> pending, committed;
    while (r.remaining() >= WAL_FRAME_HEADER_SIZE + page_size) {
        const auto header_bytes = r.take(WAL_FRAME_HEADER_SIZE).value();
        core::ByteReader fr(header_bytes);
        const auto f = _read_frame_header(fr);
        const std::size_t page_at = r.position();
        const auto page = r.take(page_size).value();
        if (!f || f->page_no == 0 || f->salt1 != h->salt1 || f->salt2 != h->salt2) break;
        sum.add(header_bytes.first(8));
        sum.add(page);
        if (!sum.matches(f->sum1, f->sum2)) break;
        pending[f->page_no] = page_at;
        if (f->db_pages != 0) {
            for (const auto& [no, offset] : pending) committed[no] = offset;
            pending.clear();
            out.db_pages = f->db_pages;
        }
    }
    for (const auto& [no, offset] : committed)
        if (no <= out.db_pages) out.pages.push_back({no, offset});
    return out;
}

}  // namespace tavelo::rekordbox
