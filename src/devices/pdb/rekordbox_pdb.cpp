#include "devices/pdb/rekordbox_pdb.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "core/bytes.h"

namespace tavelo::pdb {
namespace {

using Page = std::span<const std::uint8_t>;

constexpr std::size_t TRACK_FIXED_LEN = 94;  // then 21 two-byte string offsets
constexpr std::size_t TRACK_STRING_COUNT = 21;
constexpr std::size_t TRACK_DATE_ADDED = 10;
constexpr std::size_t TRACK_TITLE = 17;
constexpr std::size_t TRACK_FILE_PATH = 20;
constexpr std::uint16_t NAME_OFFSET_IS_WIDE = 0x04;  // artist and album subtype bit
constexpr std::uint8_t PAGE_WITHOUT_ROWS = 0x40;
constexpr std::uint8_t LONG_ASCII = 0x40;
constexpr std::uint8_t LONG_UTF16LE = 0x90;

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

// Fixed-width numbers at an offset in a page; past the page's end is a damaged row. Read by
// hand rather than through a ByteReader: a stick of 20,000 tracks takes about 1.5 million of
// these, and each is one bounds check and a few loads.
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
    std::uint16_t u16(std::size_t off) const {
        const auto* p = _at(off, 2);
        return static_cast<std::uint16_t>(p[0] | p[1] << 8);
    }
    std::uint32_t u32(std::size_t off) const {
        const auto* p = _at(off, 4);
        return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
    }
    std::string text(std::size_t off) const {
        if (base + off >= page.size()) return {};
        try {
            return read_string(page, base + off);
        } catch (const PdbError&) {
            _past_page(table);
        }
    }
};

// ASCII as it is, in one copy; a byte past 0x7F does not decode and becomes U+FFFD.
void _append_ascii(std::string& out, std::span<const std::uint8_t> bytes) {
    const auto* p = reinterpret_cast<const char*>(bytes.data());
    // Eight bytes at a time: any high bit means a byte to replace.
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        high |= word;
    }
    for (; i < bytes.size(); ++i) high |= bytes[i];
    if (!(high & 0x8080808080808080ull)) {
        out.append(p, bytes.size());
        return;
    }
    out.reserve(out.size() + bytes.size() * 3);
    for (auto b : bytes) {
        if (b < 0x80)
            out.push_back(static_cast<char>(b));
        else
            out += "\xEF\xBF\xBD";
    }
}

using Entries = std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

std::vector<std::uint32_t> _ordered_track_ids(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries) {
    std::sort(entries.begin(), entries.end());
    std::vector<std::uint32_t> ids;
    ids.reserve(entries.size());
    for (const auto& e : entries) ids.push_back(e.second);
    return ids;
}

}  // namespace

std::string read_string(Page page, std::size_t pos) {
    if (pos >= page.size()) return {};
    const std::size_t room = page.size() - pos;  // bytes from the header byte to the page's end
    const std::uint8_t kind = page[pos];
    std::string out;
    if (kind == LONG_ASCII || kind == LONG_UTF16LE) {
        if (room < 4) throw PdbError("export.pdb: a string reaches past the end of its page");
        const std::size_t total = page[pos + 1] | page[pos + 2] << 8;
        if (total < 4 || total > room)
            throw PdbError("export.pdb: a string reaches past the end of its page");
        const auto text = page.subspan(pos + 4, total - 4);
        if (kind == LONG_ASCII) {
            _append_ascii(out, text);
        } else {
            core::ByteReader r(text);
            out = *r.utf16_le(text.size() / 2);
        }
        return out;
    }
    const std::size_t total = kind >> 1;
    if (total == 0) return out;
    if (total > room) throw PdbError("export.pdb: a string reaches past the end of its page");
    _append_ascii(out, page.subspan(pos + 1, total - 1));
    return out;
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
    pdb._bytes = std::move(bytes);
    return pdb;
}

std::vector<Page> PDB::_pages(std::uint32_t table) const {
    std::vector<Page> pages;
    auto t = std::find_if(_tables.begin(), _tables.end(),
                          [&](const Table& x) { return x.type == table; });
    if (t == _tables.end()) return pages;
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t index = t->first_page;
    const std::size_t page_count = _bytes.size() / _page_length;
    // A loop, a page of another table or a page not wholly in the file ends the chain.
    while (index < page_count && seen.insert(index).second) {
        const Page page(_bytes.data() + std::size_t(index) * _page_length, _page_length);
        Fields header{page, 0, table};
        if (header.u32(8) != table) break;
        pages.push_back(page);
        if (index == t->last_page) break;
        index = header.u32(12);
    }
    return pages;
}

std::vector<RowRef> PDB::rows(std::uint32_t table) const {
    std::vector<RowRef> out;
    for (const Page page : _pages(table)) {
        const Fields header{page, 0, table};
        const std::uint32_t count =
            (header.u16(24) | (std::uint32_t(header.u8(26)) << 16)) & 0x1FFF;
        if (count == 0 || (header.u8(27) & PAGE_WITHOUT_ROWS)) continue;
        for (std::uint32_t g = 0; g * 16 < count; ++g) {
            // The group's 36 bytes must lie after the page header.
            if (PAGE_HEADER_LEN + ROW_GROUP_LEN * (g + 1) > page.size()) _past_page(table);
            const std::size_t end = page.size() - ROW_GROUP_LEN * g;
            const std::uint16_t present = header.u16(end - 4);
            for (std::uint32_t r = 0; r < 16 && g * 16 + r < count; ++r) {
                if (!(present & (1u << r))) continue;
                const std::size_t pos = PAGE_HEADER_LEN + header.u16(end - 6 - 2 * r);
                if (pos >= page.size()) _past_page(table);
                out.push_back({page, pos});
            }
        }
    }
    return out;
}

namespace {

std::unordered_map<std::uint32_t, std::string> _named(const PDB& pdb, std::uint32_t table,
                                                      std::size_t name_at) {
    std::unordered_map<std::uint32_t, std::string> out;
    for (const auto& row : pdb.rows(table)) {
        const Fields f{row.page, row.pos, table};
        out[f.u32(0)] = f.text(name_at);
    }
    return out;
}

Entries _entries(const PDB& pdb, std::uint32_t table, std::size_t index_at, std::size_t track_at,
                 std::size_t list_at) {
    Entries out;
    for (const auto& row : pdb.rows(table)) {
        const Fields f{row.page, row.pos, table};
        out[f.u32(list_at)].emplace_back(f.u32(index_at), f.u32(track_at));
    }
    return out;
}

}  // namespace

std::unordered_map<std::uint32_t, std::string> PDB::genres() const {
    return _named(*this, T_GENRES, 4);
}

std::unordered_map<std::uint32_t, std::string> PDB::keys() const {
    return _named(*this, T_KEYS, 8);
}

std::unordered_map<std::uint32_t, std::string> PDB::artists() const {
    std::unordered_map<std::uint32_t, std::string> out;
    for (const auto& row : rows(T_ARTISTS)) {
        const Fields f{row.page, row.pos, T_ARTISTS};
        const bool wide = f.u16(0) & NAME_OFFSET_IS_WIDE;
        out[f.u32(4)] = f.text(wide ? f.u16(10) : f.u8(9));
    }
    return out;
}

std::unordered_map<std::uint32_t, std::string> PDB::albums() const {
    std::unordered_map<std::uint32_t, std::string> out;
    for (const auto& row : rows(T_ALBUMS)) {
        const Fields f{row.page, row.pos, T_ALBUMS};
        const bool wide = f.u16(0) & NAME_OFFSET_IS_WIDE;
        out[f.u32(12)] = f.text(wide ? f.u16(22) : f.u8(21));
    }
    return out;
}

std::vector<PdbTrack> PDB::tracks() const {
    std::vector<PdbTrack> out;
    const auto all = rows(T_TRACKS);
    out.reserve(all.size());
    for (const auto& row : all) {
        const Fields f{row.page, row.pos, T_TRACKS};
        // The whole fixed part and its string offsets lie in the page.
        f.u16(TRACK_FIXED_LEN + 2 * (TRACK_STRING_COUNT - 1));
        auto string_at = [&](std::size_t i) { return f.text(f.u16(TRACK_FIXED_LEN + 2 * i)); };
        PdbTrack t;
        t.id = f.u32(72);
        t.title = string_at(TRACK_TITLE);
        t.artist_id = f.u32(68);
        t.album_id = f.u32(64);
        t.genre_id = f.u32(60);
        t.key_id = f.u32(32);
        if (const auto tempo = f.u32(56)) t.bpm = tempo / 100.0;
        if (const auto seconds = f.u16(84)) t.duration_s = seconds;
        t.file_path = string_at(TRACK_FILE_PATH);
        t.play_count = f.u16(78);
        t.date_added = string_at(TRACK_DATE_ADDED);
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<PdbPlaylist> PDB::playlists() const {
    auto entries = _entries(*this, T_PLAYLIST_ENTRIES, 0, 4, 8);
    std::vector<PdbPlaylist> out;
    for (const auto& row : rows(T_PLAYLIST_TREE)) {
        const Fields f{row.page, row.pos, T_PLAYLIST_TREE};
        PdbPlaylist p;
        p.parent_id = f.u32(0);
        p.sort_order = f.u32(8);
        p.id = f.u32(12);
        p.is_folder = f.u32(16) != 0;
        p.name = f.text(20);
        if (auto e = entries.find(p.id); e != entries.end())
            p.track_ids = _ordered_track_ids(e->second);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::pair<std::string, std::vector<std::uint32_t>>> PDB::history() const {
    const auto names = _named(*this, T_HISTORY_PLAYLISTS, 4);
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> out;
    for (auto& [list, entries] : _entries(*this, T_HISTORY_ENTRIES, 8, 0, 4)) {
        auto name = names.find(list);
        out.emplace_back(name != names.end() ? name->second : std::to_string(list),
                         _ordered_track_ids(std::move(entries)));
    }
    return out;
}

}  // namespace tavelo::pdb
