// The export database rekordbox writes to USB sticks and SD cards for the players
// (PIONEER/rekordbox/export.pdb): a paged file of typed tables, read whole from memory, never
// written. All numbers are little-endian.
//
//   file header   +4 page length (512 .. 16384)   +8 table count t
//                 +28 + 16 i: table i = type (4), unused (4), first page (4), last page (4)
//   page n        at n * page length:
//                 +8 page type   +12 next page of the table   +24 row count (low 13 of 24 bits)
//                 +27 flags (0x40: no rows to read)   +40 rows ...
//                 ... row index, from the page's end backwards, in groups of 16 rows of 36
//                 bytes: E = page end - 36 g; present mask (2) at E - 4, offset of row r (2)
//                 at E - 6 - 2 r, counted from +40
//
// Every offset and length taken from the file is checked against the page it points into. A
// broken page chain (a loop, a page of another table, a page outside the file, as in a
// truncated copy) ends that table quietly, keeping the rows read before it; a row or string
// that reaches past its page throws PdbError naming the table and page. Nothing reads past the
// buffer. A PDB is immutable once read; any thread may read it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavelo::pdb {

inline constexpr std::size_t PAGE_HEADER_LEN = 40;  // row offsets count from here
inline constexpr std::size_t ROW_GROUP_LEN = 36;    // 16 row offsets, a mask and 2 unread bytes

// Table types.
inline constexpr std::uint32_t T_TRACKS = 0;
inline constexpr std::uint32_t T_GENRES = 1;
inline constexpr std::uint32_t T_ARTISTS = 2;
inline constexpr std::uint32_t T_ALBUMS = 3;
inline constexpr std::uint32_t T_LABELS = 4;  // not read
inline constexpr std::uint32_t T_KEYS = 5;
inline constexpr std::uint32_t T_COLORS = 6;  // not read
inline constexpr std::uint32_t T_PLAYLIST_TREE = 7;
inline constexpr std::uint32_t T_PLAYLIST_ENTRIES = 8;
inline constexpr std::uint32_t T_HISTORY_PLAYLISTS = 11;
inline constexpr std::uint32_t T_HISTORY_ENTRIES = 12;

// A file that is not an export database, or a row or string that reaches past its page.
class PdbError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct PdbTrack {
    std::uint32_t id = 0;
    std::string title;
    std::uint32_t artist_id = 0;
    std::uint32_t album_id = 0;
    std::uint32_t genre_id = 0;
    std::uint32_t key_id = 0;
    std::optional<double> bpm;         // absent when the file holds 0
    std::optional<double> duration_s;  // absent when the file holds 0
    std::string file_path;
    std::uint32_t play_count = 0;
    std::string date_added;  // as stored ("2021-03-14")
};

struct PdbPlaylist {
    std::uint32_t id = 0;
    std::uint32_t parent_id = 0;  // 0: at the top
    std::string name;
    bool is_folder = false;
    std::uint32_t sort_order = 0;
    std::vector<std::uint32_t> track_ids;  // in entry order
};

// One row: the page it sits on (a view into the PDB's bytes) and where it begins in the page.
struct RowRef {
    std::span<const std::uint8_t> page;
    std::size_t pos = 0;
};

class PDB {
  public:
    std::size_t page_length() const { return _page_length; }

    // The rows present on the pages of a table, in page-chain and row order; none when the
    // header has no such table. The views are valid while this PDB lives.
    std::vector<RowRef> rows(std::uint32_t table) const;

    std::unordered_map<std::uint32_t, std::string> genres() const;
    std::unordered_map<std::uint32_t, std::string> keys() const;
    std::unordered_map<std::uint32_t, std::string> artists() const;
    std::unordered_map<std::uint32_t, std::string> albums() const;
    std::vector<PdbTrack> tracks() const;        // in page and row order
    std::vector<PdbPlaylist> playlists() const;  // in playlist-tree row order
    // (list name, track ids in entry order), by history list id; a list without a name row is
    // named by its id.
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> history() const;

  private:
    friend PDB read(std::vector<std::uint8_t> bytes);
    struct Table {
        std::uint32_t type = 0;
        std::uint32_t first_page = 0;
        std::uint32_t last_page = 0;
    };
    std::vector<std::span<const std::uint8_t>> _pages(std::uint32_t table) const;

    std::vector<std::uint8_t> _bytes;
    std::size_t _page_length = 0;
    std::vector<Table> _tables;
};

// Reads the header of a whole export.pdb. Throws PdbError "not an export.pdb (page size {n})"
// for a page length that is not one of 512, 1024, 2048, 4096, 8192 or 16384, and
// "not an export.pdb (the header is cut short)" when the table list passes the end.
PDB read(std::vector<std::uint8_t> bytes);

// A text stored at `pos` in a page: empty at or past the page's end; else a long ASCII (0x40)
// or UTF-16LE (0x90) string with a 2-byte total length at +1 and the text from +4, or a short
// ASCII string whose first byte k holds the total length k >> 1. Bytes that do not decode
// become U+FFFD. Throws PdbError when the string passes the page's end.
std::string read_string(std::span<const std::uint8_t> page, std::size_t pos);

}  // namespace tavelo::pdb
