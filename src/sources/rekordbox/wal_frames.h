// The committed frames of a SQLite write-ahead log, read from its bytes.
//
//   header (32 bytes, big-endian words):
//     0 magic 0x377f0682 (checksum words little-endian) or 0x377f0683 (big-endian)
//     4 format version   8 page size   12 checkpoint sequence   16 salt-1   20 salt-2
//    24 checksum-1      28 checksum-2   (over bytes 0..23)
//   frame (24-byte header, then one page):
//     0 page number      4 database size in pages after a commit (0 for other frames)
//     8 salt-1          12 salt-2   (must equal the header's)
//    16 checksum-1      20 checksum-2   (running over every frame so far: header bytes 0..7
//                                        and the page)
//
// A frame counts only when its salts and running checksum match and a commit frame follows it
// (or it is one); whatever comes after the last commit is a transaction in progress, or left
// over from before the log was restarted, and is ignored. The page bytes are taken as they are
// (rekordbox's are still encrypted).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavelo::rekordbox {

inline constexpr std::size_t WAL_HEADER_SIZE = 32;
inline constexpr std::size_t WAL_FRAME_HEADER_SIZE = 24;
inline constexpr std::uint32_t WAL_MAGIC_LE = 0x377f0682;
inline constexpr std::uint32_t WAL_MAGIC_BE = 0x377f0683;

struct WalPage {
    std::uint32_t page_no = 0;
    std::size_t offset = 0;  // of the page's bytes (after the frame header) in the log
};

struct WalCommits {
    // The newest committed frame of each page, by page number.
    std::vector<WalPage> pages;
    // The database's size in pages after the last commit; 0 when nothing is committed.
    std::uint32_t db_pages = 0;
};

// Nothing committed (an empty log, a header that fails its checksum, another page size) gives
// an empty result; this never throws and never reads outside `wal`.
WalCommits committed_frames(std::span<const std::uint8_t> wal, std::size_t page_size);

}  // namespace tavelo::rekordbox
