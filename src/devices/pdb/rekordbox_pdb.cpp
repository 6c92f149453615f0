#include "devices/pdb/rekordbox_pdb.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bytes.h"
#include "devices/pdb/pdb_entries.h"

namespace tavelo::pdb {
namespace {

using Page = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t TRACK_FIXED_LEN = 94;  // then 21 two-byte string offsets
constexpr std::size_t TRACK_STRING_COUNT = 21;
constexpr std::size_t TRACK_ROW_LEN = TRACK_FIXED_LEN + 2 * TRACK_STRING_COUNT;
constexpr std::size_t TRACK_DATE_ADDED = 10;
constexpr std::size_t TRACK_TITLE = 17;
constexpr std::size_t TRACK_FILE_PATH = 20;
constexpr std::size_t ROWS_PER_GROUP = 16;
constexpr std::uint16_t NAME_OFFSET_IS_WIDE = 0x04;  // artist and album subtype bit
constexpr std::uint8_t PAGE_WITHOUT_ROWS = 0x40;
constexpr std::uint8_t LONG_ASCII = 0x40;
constexpr std::uint8_t LONG_UTF16LE = 0x90;
constexpr std::size_t TEXT_CHUNK = 16 * 1024;

const char* _table_name(std::uint32_t t) {
    switch (t) {
        case T_TRACKS:
            return "tracks";
        case T_GENRES:
            return "genres";
        case T_ARTISTS:
            return "artists";
        case T_ALBUMS:
            return "albums";
        case T_KEYS:
            return "keys";
        case T_PLAYLIST_TREE:
            return "playlists";
        case T_PLAYLIST_ENTRIES:
            return "playlist entries";
        case T_HISTORY_PLAYLISTS:
            return "history lists";
        case T_HISTORY_ENTRIES:
            return "history entries";
        default:
            return "another";
    }
}

[[noreturn]] void _past_page(std::uint32_t table) {
    throw PdbError(std::string("export.pdb: a row of the ") + _table_name(table) +
                   " table reaches past the end of its page");
}

[[noreturn]] void _string_past_page() {
    throw PdbError("export.pdb: a string reaches past the end of its page");
}

// Unchecked little-endian loads, for fields whose room was checked before.
std::uint16_t _le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t _le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// Fixed-width numbers at an offset in a row, each checked against the page: past the page's
// end is a damaged row.
struct Fields {
    Page page;
    std::size_t base = 0;  // the row's start in the page
    std::uint32_t table = 0;

    const std::uint8_t* _at(std::size_t off, std::size_t width) const {
        if (base > page.size() || off > page.size() - base || width > page.size() - base - off)
            _past_page(table);
        return page.data() + base + off;
    }
    std::uint8_t u8(std::size_t off) const { return *_at(off, 1); }
    std::uint16_t u16(std::size_t off) const { return _le16(_at(off, 2)); }
    std::uint32_t u32(std::size_t off) const { return _le32(_at(off, 4)); }
};

// A string's stored bytes: its text, and whether they are UTF-16LE (else ASCII).
struct Stored {
    Page text;
    bool utf16 = false;
};

// The string at `pos`, which is inside the page; false when it passes the page's end. Inlined
// into the loops over rows: a stick of 20,000 tracks has 60,000 strings to read.
[[gnu::always_inline]] inline bool _locate(Page page, std::size_t pos, Stored& out) {
    const std::size_t room = page.size() - pos;  // bytes from the header byte to the page's end
    const std::uint8_t* p = page.data() + pos;
    const std::uint8_t kind = p[0];
    std::size_t skip = 1, total = kind >> 1;
    if (kind == LONG_ASCII || kind == LONG_UTF16LE) {
        if (room < 4) return false;
        skip = 4;
        total = _le16(p + 1);
        if (total < 4) return false;
        out.utf16 = kind == LONG_UTF16LE;
    } else if (total == 0) {
        out.text = {};
        return true;
    }
    if (total > room) return false;
    out.text = Page(p + skip, total - skip);
    return true;
}

// Whether every byte of a text is below 0x80 (else some do not decode as ASCII), a block at a
// time: the last block overlaps the one before it, and a text shorter than a block is read as
// one block with the bytes after it masked off, when the page holds those bytes.
#if defined(__SSE2__)
[[gnu::always_inline]] inline bool _plain_ascii(Page text, const std::uint8_t* page_end) {
    const std::uint8_t* p = text.data();
    const std::size_t n = text.size();
    auto block = [](const std::uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    if (n == 0) return true;  // an empty text may have no place in the page at all
    if (n > 16) {
        __m128i high = _mm_or_si128(block(p), block(p + n - 16));
        for (std::size_t i = 16; i + 16 < n; i += 16) high = _mm_or_si128(high, block(p + i));
        return _mm_movemask_epi8(high) == 0;
    }
    if (page_end - p >= 16) return (unsigned(_mm_movemask_epi8(block(p))) & ((1u << n) - 1)) == 0;
    std::uint8_t high = 0;
    for (std::size_t i = 0; i < n; ++i) high |= p[i];
    return high < 0x80;
}
#else
std::uint64_t _load64(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

[[gnu::always_inline]] inline bool _plain_ascii(Page text, const std::uint8_t* page_end) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
    const std::uint8_t* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t high = 0;
    if (n == 0) return true;  // an empty text may have no place in the page at all
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) high |= _load64(p + i);
        high |= _load64(p + n - 8);
    } else if (page_end - p >= 8) {
        high = _load64(p) & (~std::uint64_t(0) >> (64 - 8 * n));
    } else {
        for (std::size_t i = 0; i < n; ++i) high |= p[i];
    }
    return !(high & HIGH_BITS);
}
#endif

std::string _decode(const Stored& s) {
    if (s.utf16) {
        core::ByteReader r(s.text);
        return *r.utf16_le(s.text.size() / 2);
    }
    std::string out;
    out.reserve(s.text.size() * 3);
    for (auto b : s.text) {
        if (b < 0x80)
            out.push_back(static_cast<char>(b));
        else
            out += "\xEF\xBF\xBD";  // U+FFFD
    }
    return out;
}

// What the views of one result point into: the file's bytes, the texts that had to be decoded
// and the track ids of playlists and history lists. Filled while the result is made, then
// shared read-only by the result and its copies.
struct Storage {
    std::shared_ptr<const Bytes> bytes;
    std::vector<std::unique_ptr<char[]>> chunks;
    char* free = nullptr;
    std::size_t room = 0;
    std::vector<std::uint32_t> ids;

    std::string_view keep(std::string_view s) {
        if (s.empty()) return {};  // nothing to keep, perhaps before the first chunk
        if (s.size() > room) {
            const std::size_t size = std::max(TEXT_CHUNK, s.size());
            chunks.push_back(std::make_unique<char[]>(size));
            free = chunks.back().get();
            room = size;
        }
        std::memcpy(free, s.data(), s.size());
        const std::string_view out(free, s.size());
        free += s.size();
        room -= s.size();
        return out;
    }

    // The text at `pos` in a page of `table`: empty at or past the page's end, a view into the
    // file for plain ASCII, else decoded once into this storage.
    [[gnu::always_inline]] std::string_view text(Page page, std::size_t pos, std::uint32_t table) {
        if (pos >= page.size()) return {};
        const std::uint8_t* p = page.data() + pos;
        const std::uint8_t* page_end = page.data() + page.size();
        // The common form first: rekordbox writes a short ASCII string's first byte as
        // (length + 1) << 1 | 1, and both long forms' first bytes are even.
        if (const std::size_t total = p[0] >> 1; (p[0] & 1) && total > 0) {
            if (total > std::size_t(page_end - p)) _past_page(table);
            const Page text(p + 1, total - 1);
            if (_plain_ascii(text, page_end))
                return {reinterpret_cast<const char*>(text.data()), text.size()};
        }
        Stored s;
        if (!_locate(page, pos, s)) _past_page(table);
        if (!s.utf16 && _plain_ascii(s.text, page.data() + page.size()))
            return {reinterpret_cast<const char*>(s.text.data()), s.text.size()};
        return decoded(s);
    }

    [[gnu::noinline]] std::string_view decoded(const Stored& s) { return keep(_decode(s)); }
};

std::size_t _row_count(Page page) {
    return (_le16(page.data() + 24) | (std::uint32_t(page[26]) << 16)) & 0x1FFF;
}

// At most this many rows are present on the pages: enough to reserve for.
std::size_t _row_bound(const std::vector<Page>& pages) {
    std::size_t n = 0;
    for (const Page page : pages) n += _row_count(page);
    return n;
}

// Calls visit(page, row position) for every row present on the pages, in order.
template <class Visit>
void _each_row(const std::vector<Page>& pages, std::uint32_t table, Visit&& visit) {
    for (const Page page : pages) {
        const std::size_t count = _row_count(page);
        if (count == 0 || (page[27] & PAGE_WITHOUT_ROWS)) continue;
        // Every group's 36 bytes must lie after the page header.
        const std::size_t groups = (count + ROWS_PER_GROUP - 1) / ROWS_PER_GROUP;
        if (PAGE_HEADER_LEN + ROW_GROUP_LEN * groups > page.size()) _past_page(table);
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint8_t* end = page.data() + page.size() - ROW_GROUP_LEN * g;
            const std::uint16_t present = _le16(end - 4);
            const std::size_t in_group = std::min(ROWS_PER_GROUP, count - g * ROWS_PER_GROUP);
            for (std::size_t r = 0; r < in_group; ++r) {
                if (!(present & (1u << r))) continue;
                const std::size_t pos = PAGE_HEADER_LEN + _le16(end - 6 - 2 * r);
                if (pos >= page.size()) _past_page(table);
                visit(page, pos);
            }
        }
    }
}

using Named = std::vector<std::pair<std::uint32_t, std::string_view>>;

Named _named(const std::vector<Page>& pages, std::uint32_t table, std::size_t name_at,
             Storage& store) {
    Named out;
    out.reserve(_row_bound(pages));
    _each_row(pages, table, [&](Page page, std::size_t pos) {
        const Fields f{page, pos, table};
        const std::uint32_t id = f.u32(0);
        out.emplace_back(id, store.text(page, pos + name_at, table));
    });
    return out;
}

// Artists and albums: the name's offset from the row start is a byte, or with the subtype bit
// 0x04 a 2-byte number, each at its own place.
Named _named_at_offset(const std::vector<Page>& pages, std::uint32_t table, std::size_t id_at,
                       std::size_t narrow_at, std::size_t wide_at, Storage& store) {
    Named out;
    out.reserve(_row_bound(pages));
    // The subtype, the id and the offset the subtype names must lie in the page.
    const std::size_t narrow_len = std::max(id_at + 4, narrow_at + 1);
    const std::size_t wide_len = std::max(id_at + 4, wide_at + 2);
    _each_row(pages, table, [&](Page page, std::size_t pos) {
        const std::size_t room = page.size() - pos;
        const std::uint8_t* row = page.data() + pos;
        if (room < 2) _past_page(table);
        const bool wide = _le16(row) & NAME_OFFSET_IS_WIDE;
        if (room < (wide ? wide_len : narrow_len)) _past_page(table);
        const std::size_t name_at = wide ? _le16(row + wide_at) : row[narrow_at];
        out.emplace_back(_le32(row + id_at), store.text(page, pos + name_at, table));
    });
    return out;
}

constexpr std::size_t ENTRY_ROW_LEN = 12;  // three 4-byte numbers

std::vector<EntryRow> _entries(const std::vector<Page>& pages, std::uint32_t table,
                               std::size_t index_at, std::size_t track_at, std::size_t list_at) {
    std::vector<EntryRow> out;
    out.reserve(_row_bound(pages));
    _each_row(pages, table, [&](Page page, std::size_t pos) {
        if (page.size() - pos < ENTRY_ROW_LEN) _past_page(table);
        const std::uint8_t* row = page.data() + pos;
        out.push_back({_le32(row + list_at), _le32(row + index_at), _le32(row + track_at)});
    });
    return out;
}

std::span<const std::uint32_t> _ids_of(const Storage& store, const ListEntries& g) {
    return std::span<const std::uint32_t>(store.ids).subspan(g.begin, g.size);
}

}  // namespace

std::string read_string(Page page, std::size_t pos) {
    if (pos >= page.size()) return {};
    Stored s;
    if (!_locate(page, pos, s)) _string_past_page();
    if (!s.utf16 && _plain_ascii(s.text, page.data() + page.size()))
        return std::string(reinterpret_cast<const char*>(s.text.data()), s.text.size());
    return _decode(s);
}

PdbNames::PdbNames(std::vector<std::pair<std::uint32_t, std::string_view>> rows,
                   std::shared_ptr<const void> storage)
    : _by_id(std::move(rows)), _storage(std::move(storage)) {
    auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::adjacent_find(_by_id.begin(), _by_id.end(), [](const auto& a, const auto& b) {
            return a.first >= b.first;
        }) == _by_id.end())
        return;  // ascending without repeats, as rekordbox writes them
    std::stable_sort(_by_id.begin(), _by_id.end(), by_id);
    // Of the rows with one id, the last in row order stays.
    auto kept = _by_id.begin();
    for (auto it = _by_id.begin(); it != _by_id.end(); ++it) {
        if (std::next(it) != _by_id.end() && std::next(it)->first == it->first) continue;
        *kept++ = *it;
    }
    _by_id.erase(kept, _by_id.end());
}

const std::string_view* PdbNames::_find(std::uint32_t id) const {
    auto it = std::lower_bound(_by_id.begin(), _by_id.end(), id,
                               [](const auto& row, std::uint32_t x) { return row.first < x; });
    return it != _by_id.end() && it->first == id ? &it->second : nullptr;
}

std::string_view PdbNames::at(std::uint32_t id) const {
    const auto* found = _find(id);
    if (!found) throw std::out_of_range("export.pdb: no name with id " + std::to_string(id));
    return *found;
}

PDB read(std::vector<std::uint8_t> bytes) {
    core::ByteReader r(bytes);
    r.seek(4);
    const auto page_length = r.u32_le();
    const auto table_count = r.u32_le();
    if (!page_length || !table_count) throw PdbError("not an export.pdb (the header is cut short)");
    switch (*page_length) {
        case 512:
        case 1024:
        case 2048:
        case 4096:
        case 8192:
        case 16384:
            break;
        default:
            throw PdbError("not an export.pdb (page size " + std::to_string(*page_length) + ")");
    }
    if (!r.seek(28)) throw PdbError("not an export.pdb (the header is cut short)");
    PDB pdb;
    for (std::uint32_t i = 0; i < *table_count; ++i) {
        auto type = r.u32_le();
        r.skip(4);
        auto first = r.u32_le();
        auto last = r.u32_le();
        if (r.failed()) throw PdbError("not an export.pdb (the header is cut short)");
        pdb._tables.push_back({*type, *first, *last});
    }
    pdb._page_length = *page_length;
    pdb._bytes = std::make_shared<const Bytes>(std::move(bytes));
    return pdb;
}

std::vector<Page> PDB::_pages(std::uint32_t table) const {
    std::vector<Page> pages;
    auto t = std::find_if(_tables.begin(), _tables.end(),
                          [&](const Table& x) { return x.type == table; });
    if (t == _tables.end()) return pages;
    const Bytes& bytes = *_bytes;
    const std::size_t page_count = bytes.size() / _page_length;
    std::vector<bool> seen(page_count);
    std::uint32_t index = t->first_page;
    // A loop, a page of another table or a page not wholly in the file ends the chain. A page
    // is at least 512 bytes, so its header fields are inside it.
    while (index < page_count && !seen[index]) {
        seen[index] = true;
        const Page page(bytes.data() + std::size_t(index) * _page_length, _page_length);
        if (_le32(page.data() + 8) != table) break;
        pages.push_back(page);
        if (index == t->last_page) break;
        index = _le32(page.data() + 12);
    }
    return pages;
}

std::vector<RowRef> PDB::rows(std::uint32_t table) const {
    const auto pages = _pages(table);
    std::vector<RowRef> out;
    out.reserve(_row_bound(pages));
    _each_row(pages, table, [&](Page page, std::size_t pos) { out.push_back({page, pos}); });
    return out;
}

namespace {

std::shared_ptr<Storage> _storage_for(const std::shared_ptr<const Bytes>& bytes) {
    auto store = std::make_shared<Storage>();
    store->bytes = bytes;
    return store;
}

}  // namespace

PdbNames PDB::genres() const {
    auto store = _storage_for(_bytes);
    auto named = _named(_pages(T_GENRES), T_GENRES, 4, *store);
    return PdbNames(std::move(named), std::move(store));
}

PdbNames PDB::keys() const {
    auto store = _storage_for(_bytes);
    auto named = _named(_pages(T_KEYS), T_KEYS, 8, *store);
    return PdbNames(std::move(named), std::move(store));
}

PdbNames PDB::artists() const {
    auto store = _storage_for(_bytes);
    auto named = _named_at_offset(_pages(T_ARTISTS), T_ARTISTS, 4, 9, 10, *store);
    return PdbNames(std::move(named), std::move(store));
}

PdbNames PDB::albums() const {
    auto store = _storage_for(_bytes);
    auto named = _named_at_offset(_pages(T_ALBUMS), T_ALBUMS, 12, 21, 22, *store);
    return PdbNames(std::move(named), std::move(store));
}

PdbRows<PdbTrack> PDB::tracks() const {
    auto store = _storage_for(_bytes);
    const auto pages = _pages(T_TRACKS);
    std::vector<PdbTrack> out;
    out.reserve(_row_bound(pages));
    _each_row(pages, T_TRACKS, [&](Page page, std::size_t pos) {
        // The whole fixed part and its string offsets lie in the page; then no field needs
        // another check.
        if (page.size() - pos < TRACK_ROW_LEN) _past_page(T_TRACKS);
        const std::uint8_t* row = page.data() + pos;
        auto string_at = [&](std::size_t i) __attribute__((always_inline)) {
            return store->text(page, pos + _le16(row + TRACK_FIXED_LEN + 2 * i), T_TRACKS);
        };
        const std::uint32_t tempo = _le32(row + 56);
        const std::uint16_t seconds = _le16(row + 84);
        // Made whole in one expression, without zeroing the record first.
        out.push_back(PdbTrack{
            .id = _le32(row + 72),
            .title = string_at(TRACK_TITLE),
            .artist_id = _le32(row + 68),
            .album_id = _le32(row + 64),
            .genre_id = _le32(row + 60),
            .key_id = _le32(row + 32),
            .bpm = tempo ? std::optional<double>(tempo / 100.0) : std::nullopt,
            .duration_s = seconds ? std::optional<double>(seconds) : std::nullopt,
            .file_path = string_at(TRACK_FILE_PATH),
            .play_count = _le16(row + 78),
            .date_added = string_at(TRACK_DATE_ADDED),
        });
    });
    return PdbRows<PdbTrack>(std::move(out), std::move(store));
}

PdbRows<PdbPlaylist> PDB::playlists() const {
    auto store = _storage_for(_bytes);
    const auto lists = group_entries(
        _entries(_pages(T_PLAYLIST_ENTRIES), T_PLAYLIST_ENTRIES, 0, 4, 8), store->ids);
    const auto pages = _pages(T_PLAYLIST_TREE);
    std::vector<PdbPlaylist> out;
    out.reserve(_row_bound(pages));
    _each_row(pages, T_PLAYLIST_TREE, [&](Page page, std::size_t pos) {
        const Fields f{page, pos, T_PLAYLIST_TREE};
        PdbPlaylist& p = out.emplace_back();
        p.parent_id = f.u32(0);
        p.sort_order = f.u32(8);
        p.id = f.u32(12);
        p.is_folder = f.u32(16) != 0;
        p.name = store->text(page, pos + 20, T_PLAYLIST_TREE);
        auto g =
            std::lower_bound(lists.begin(), lists.end(), p.id,
                             [](const ListEntries& x, std::uint32_t id) { return x.list < id; });
        if (g != lists.end() && g->list == p.id) p.track_ids = _ids_of(*store, *g);
    });
    return PdbRows<PdbPlaylist>(std::move(out), std::move(store));
}

PdbRows<PdbHistoryList> PDB::history() const {
    auto store = _storage_for(_bytes);
    const PdbNames names(_named(_pages(T_HISTORY_PLAYLISTS), T_HISTORY_PLAYLISTS, 4, *store),
                         nullptr);
    const auto lists =
        group_entries(_entries(_pages(T_HISTORY_ENTRIES), T_HISTORY_ENTRIES, 8, 0, 4), store->ids);
    std::vector<PdbHistoryList> out;
    out.reserve(lists.size());
    for (const auto& g : lists) {
        const std::string_view name =
            names.contains(g.list) ? names.name(g.list) : store->keep(std::to_string(g.list));
        out.push_back({name, _ids_of(*store, g)});
    }
    return PdbRows<PdbHistoryList>(std::move(out), std::move(store));
}

}  // namespace tavelo::pdb
