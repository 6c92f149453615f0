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
// buffer. A PDB is immutable once read; any thread may read it and the lists it gives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The texts and id lists of the records below are views: into the file's bytes where a text is
// stored as plain ASCII, else into texts decoded once (UTF-16, or bytes replaced by U+FFFD).
// Both are kept alive by the list or map the record came in (PdbRows, PdbNames), also after the
// PDB is gone; copies of that list share them. Copy a text into a std::string to keep it longer
// than its list.
struct PdbTrack {
    std::uint32_t id = 0;
    std::string_view title;
    std::uint32_t artist_id = 0;
    std::uint32_t album_id = 0;
    std::uint32_t genre_id = 0;
    std::uint32_t key_id = 0;
    std::optional<double> bpm;         // absent when the file holds 0
    std::optional<double> duration_s;  // absent when the file holds 0
    std::string_view file_path;
    std::uint32_t play_count = 0;
    std::string_view date_added;  // as stored ("2021-03-14")
};

struct PdbPlaylist {
    std::uint32_t id = 0;
    std::uint32_t parent_id = 0;  // 0: at the top
    std::string_view name;
    bool is_folder = false;
    std::uint32_t sort_order = 0;
    std::span<const std::uint32_t> track_ids;  // in entry order
};

struct PdbHistoryList {
    std::string_view name;                     // the list's id in decimal when it has no name row
    std::span<const std::uint32_t> track_ids;  // in entry order
};

// A list of records with the storage their views point into.
template <class Row>
class PdbRows {
  public:
    using value_type = Row;
    using const_iterator = typename std::vector<Row>::const_iterator;
    const_iterator begin() const { return _rows.begin(); }
    const_iterator end() const { return _rows.end(); }
    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    const Row& operator[](std::size_t i) const { return _rows[i]; }

    PdbRows() = default;
    // `storage` holds what the rows' views point into.
    PdbRows(std::vector<Row> rows, std::shared_ptr<const void> storage)
        : _rows(std::move(rows)), _storage(std::move(storage)) {}

  private:
    std::vector<Row> _rows;
    std::shared_ptr<const void> _storage;
};

// Names by id (genres, keys, artists, albums), with the storage their views point into.
class PdbNames {
  public:
    PdbNames() = default;
    // From (id, name) pairs in row order, a later pair replacing an earlier one of the same id;
    // `storage` holds what the names point into.
    PdbNames(std::vector<std::pair<std::uint32_t, std::string_view>> rows,
             std::shared_ptr<const void> storage);

    std::size_t size() const { return _by_id.size(); }
    bool contains(std::uint32_t id) const { return _find(id) != nullptr; }
    // The name of `id`; empty when the table has no such id.
    std::string_view name(std::uint32_t id) const {
        const auto* found = _find(id);
        return found ? *found : std::string_view();
    }
    // The name of `id`; throws std::out_of_range when the table has no such id.
    std::string_view at(std::uint32_t id) const;

  private:
    const std::string_view* _find(std::uint32_t id) const;
    std::vector<std::pair<std::uint32_t, std::string_view>> _by_id;  // ascending ids, no repeats
    std::shared_ptr<const void> _storage;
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

    // A later row with the same id replaces an earlier one.
    PdbNames genres() const;
    PdbNames keys() const;
    PdbNames artists() const;
    PdbNames albums() const;
    PdbRows<PdbTrack> tracks() const;        // in page and row order
    PdbRows<PdbPlaylist> playlists() const;  // in playlist-tree row order
    // By history list id; a list without a name row is named by its id.
    PdbRows<PdbHistoryList> history() const;

  private:
    friend PDB read(std::vector<std::uint8_t> bytes);
    struct Table {
        std::uint32_t type = 0;
        std::uint32_t first_page = 0;
        std::uint32_t last_page = 0;
    };
    std::vector<std::span<const std::uint8_t>> _pages(std::uint32_t table) const;

    std::shared_ptr<const std::vector<std::uint8_t>> _bytes;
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
