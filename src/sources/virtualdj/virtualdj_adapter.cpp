/*
 * Reads a database into song rows, reads list files into crates, and joins several databases into
 * one index by id. iter_tracks parses the XML, picks the songs that can still get a title, has the
 * cache prefetch those with gaps, and then builds the rows, so the lookups in _track find what the
 * prefetch brought in. The Song records hold handles into the parsed document, which must
 * therefore live until the last row is built. library_index reads the history before the
 * databases, because the played paths decide the prefetch order.
 */
#include "sources/virtualdj/virtualdj_adapter.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <stdexcept>

#include "core/atomic_file.h"
#include "library/normalize.h"
#include "library/unicode_text.h"
#include "sources/virtualdj/virtualdj_history.h"

namespace fs = std::filesystem;

namespace tavelo::virtualdj {

namespace {

// Every element named `name` below `root`, in document order (iterative: deep documents cannot
// exhaust the stack).
template <typename F>
void _each_element(const pugi::xml_node& root, const char* name, const F& f) {
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0) f(node);
        // Children are entered even when the element itself matched, so a match nested in another
        // is reported after the outer one.
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling()) node = node.parent();
        // Climbing back to root means the whole subtree has been walked; taking root's next
        // sibling would leave it.
        if (!node || node == root) break;
        node = node.next_sibling();
    }
}

std::string _attr(const pugi::xml_node& node, const char* name) {
    return node.attribute(name).value();
}

// Bytes outside A-Z pass through unchanged, so UTF-8 text stays intact and the locale plays no
// part.
std::string _lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A kept song while its fields are read.
struct Song {
    pugi::xml_node node;
    std::string stored;
    std::string path;  // on this computer
    std::string size;
    bool streaming = false;
    bool titled = false;
    bool has_length = false;
};

// Zero and negative numbers count as missing, just like text that is no number.
std::optional<double> _positive(std::string_view text) {
    auto v = parse_number(text);
    if (v && *v > 0) return v;
    return std::nullopt;
}

std::vector<Song> _kept_songs(const pugi::xml_document& doc, const PathMapper& map) {
    std::vector<Song> out;
    _each_element(doc, "Song", [&](const pugi::xml_node& node) {
        Song s;
        s.node = node;
        s.stored = _attr(node, "FilePath");
        s.size = _attr(node, "FileSize");
        s.streaming = !is_file_path(s.stored);
        s.titled = !_attr(node.child("Tags"), "Title").empty();
        // An untitled song can get its title only from its file, and the cache is asked by path
        // and size; a streaming song or one without a size has no such way and is dropped.
        if (!s.titled && (s.streaming || s.size.empty())) return;
        s.path = s.streaming ? s.stored : map(s.stored);
        s.has_length = _positive(_attr(node.child("Infos"), "SongLength")).has_value();
        out.push_back(std::move(s));
    });
    return out;
}

// Splits the incomplete songs into two groups, each in database order, and hands them over as one
// list with the played group in front.
void _prefetch(const std::vector<Song>& songs, FileCache& cache,
               const std::unordered_set<std::string>& first) {
    std::vector<std::pair<std::string, std::string>> played, rest;
    for (const auto& s : songs) {
        if (s.streaming || (s.titled && s.has_length)) continue;
        // The key comes from the stored path, not the mapped one, because `first` is built from
        // paths as the history files store them.
        auto& group = first.count(path_key(s.stored)) ? played : rest;
        group.emplace_back(s.path, s.size);
    }
    played.insert(played.end(), rest.begin(), rest.end());
    cache.prefetch(played);
}

std::optional<VDJRawTrack> _track(const Song& s, const FileCache* cache) {
    const pugi::xml_node tags = s.node.child("Tags");
    const pugi::xml_node scan = s.node.child("Scan");
    VDJRawTrack t;
    t.artist = _attr(tags, "Author");
    t.title = _attr(tags, "Title");
    t.genre = _attr(tags, "Genre");
    if (auto len = _positive(_attr(s.node.child("Infos"), "SongLength")))
        t.duration_s = library::whole_number(*len);
    t.bpm = tempo_of(_attr(tags, "Bpm"), _attr(scan, "Bpm"));
    std::string key = _attr(tags, "Key");
    if (key.empty()) key = _attr(scan, "Key");
    // A missing genre, tempo or key alone does not cause a lookup, matching _prefetch, which
    // passes on just songs lacking a title or a length.
    if (cache && !s.streaming && (t.title.empty() || !t.duration_s)) {
        if (const FileInfo* info = cache->find(s.path, s.size)) {
            // Artist and title are taken together so that the pair has one source; the artist from
            // the database is replaced even if it was filled.
            if (t.title.empty()) {
                t.artist = info->artist;
                t.title = info->title;
                if (t.genre.empty()) t.genre = info->genre;
            }
            if (!t.duration_s) t.duration_s = info->length;
            // A tagged tempo of 0 means "not analysed", never a tempo.
            if (!t.bpm && info->bpm && *info->bpm > 0) t.bpm = info->bpm;
            if (key.empty()) key = info->key;
        }
    }
    if (t.title.empty()) return std::nullopt;
    // The id is made from the stored path, so the mapping to this computer does not affect it.
    t.id = local_id(s.stored);
    t.camelot = library::normalize_key(key).value_or("");
    t.file_path = s.path;
    t.raw_path = s.stored;
    t.is_streaming = s.streaming;
    return t;
}

}  // namespace

// Depends on artist, title and length alone, so copies of a song in different folders share it
// when these agree.
std::string VDJRawTrack::track_id() const {
    return library::make_track_id(artist, title, duration_s);
}

std::optional<double> parse_number(std::string_view text) {
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    std::string s(library::detail::trim(text));
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Trailing text such as in "128 bpm" leaves end short of the string's end; "nan", "inf" and an
    // overflowing "1e999" fail the finite test.
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<double> tempo_of(std::string_view tags_bpm, std::string_view scan_bpm) {
    for (auto text : {tags_bpm, scan_bpm}) {
        auto v = _positive(text);
        if (!v) continue;
        // With an empty tag value and a scan value of 0.468750, the first is skipped and 60 /
        // 0.46875 gives 128; a value of 128 is used as it is.
        return library::round_bpm(*v < 10 ? 60.0 / *v : *v);
    }
    return std::nullopt;
}

std::string valid_utf8(std::string_view bytes) {
    if (library::detail::is_ascii(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto n = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past the character or the ill-formed sequence and makes c negative for
        // the latter, so one replacement may stand for more than one byte.
        U8_NEXT(p, i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

std::vector<VDJRawTrack> iter_tracks(const fs::path& database, FileCache* cache,
                                     const std::unordered_set<std::string>& first,
                                     const Places& places) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(database.c_str());
    if (!parsed)
        throw std::runtime_error("couldn't read the VirtualDJ database " + database.string() +
                                 ": " + parsed.description());
    const std::vector<Song> songs = _kept_songs(doc, path_mapper(database, places));
    if (cache) _prefetch(songs, *cache, first);
    std::vector<VDJRawTrack> out;
    out.reserve(songs.size());
    for (const auto& s : songs)
        if (auto t = _track(s, cache)) out.push_back(std::move(*t));
    return out;
}

std::optional<std::vector<std::string>> crate_paths(const fs::path& file) {
    const std::string ext = _lower_ascii(file.extension().string());
    if (ext == ".vdjfolder") {
        pugi::xml_document doc;
        if (!doc.load_file(file.c_str())) return std::nullopt;
        // Absent means "not a crate"; a readable list without songs returns an empty vector
        // instead.
        if (!_attr(doc.document_element(), "filter").empty()) return std::nullopt;
        std::vector<std::string> out;
        _each_element(doc, "song", [&](const pugi::xml_node& song) {
            std::string p = _attr(song, "path");
            if (!p.empty()) out.push_back(std::move(p));
        });
        return out;
    }
    auto bytes = core::read_file(file);
    if (!bytes) return std::nullopt;
    const std::string text = valid_utf8(*bytes);
    std::vector<std::string> out;
    std::size_t i = 0;
    // Splitting at either character makes "a\r\nb" yield "a", an empty line and "b"; the empty one
    // is dropped below. At i == size the search finds nothing, and i then passes the end and stops
    // the loop.
    while (i <= text.size()) {
        std::size_t j = text.find_first_of("\r\n", i);
        if (j == std::string::npos) j = text.size();
        std::string_view line = library::detail::trim(std::string_view(text).substr(i, j - i));
        if (!line.empty() && line[0] != '#') out.emplace_back(line);
        i = j + 1;
    }
    return out;
}

std::vector<VDJCrate> iter_crates(const std::optional<fs::path>& home) {
    std::vector<VDJCrate> out;
    if (!home) return out;
    for (const char* folder : {"MyLists", "Playlists"}) {
        const fs::path root = *home / folder;
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        std::vector<fs::path> files;
        // The error_code overloads report a failing folder without throwing; the walk of this root
        // then ends, and the files found so far are still used.
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string ext = _lower_ascii(it->path().extension().string());
            if ((ext == ".vdjfolder" || ext == ".m3u" || ext == ".m3u8") && it->is_regular_file(ec))
                files.push_back(it->path());
        }
        // Directory iteration has no set order, so sorting makes the crate order repeatable.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            auto paths = crate_paths(f);
            if (!paths) continue;
            // MyLists/Party/Warm.vdjfolder gives the name "Warm" and the full name "Party/Warm".
            fs::path rel = f.lexically_relative(root);
            rel.replace_extension();
            out.push_back({f.stem().string(), rel.generic_string(), std::move(*paths)});
        }
    }
    return out;
}

// The pointer leads into `tracks` and is valid only while that vector is not changed.
const VDJRawTrack* LibraryIndex::find(const std::string& id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &tracks[it->second];
}

LibraryIndex library_index(const std::vector<fs::path>& databases, FileCache* cache,
                           const std::optional<fs::path>& home, const Places& places) {
    std::unordered_set<std::string> played;
    for (const auto& file : history_files(home))
        for (const auto& e : parse_history_file(file))
            if (is_file_path(e.file_path)) played.insert(path_key(e.file_path));
    LibraryIndex index;
    for (const auto& db : databases) {
        for (auto& t : iter_tracks(db, cache, played, places)) {
            if (index.by_id.count(t.id)) continue;
            // size() is the position the row is about to get, and the id must be copied before the
            // row is moved away.
            index.by_id.emplace(t.id, index.tracks.size());
            index.tracks.push_back(std::move(t));
        }
    }
    return index;
}

}  // namespace tavelo::virtualdj
