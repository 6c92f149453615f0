// VirtualDJ's own files as plain rows: the songs of a database.xml, the lists and playlists that
// serve as crates, and the index of every database's songs by id.
//
// database.xml holds one <Song> element per song, at any depth:
//
//   <Song FilePath="E:\Music\a.mp3" FileSize="8123456">
//     <Tags Author="..." Title="..." Genre="..." Bpm="..." Key="..."/>
//     <Scan Bpm="0.468750" Key="Am"/>      Bpm below 10 is a beat length in seconds
//     <Infos SongLength="215.3"/>
//   </Song>
//
// Only the first child of each name counts. A song the database does not describe well enough
// (no title or no length) is completed from its file's tags through a FileCache.
//
// Nothing here writes to VirtualDJ's files. An unreadable or damaged database.xml throws
// std::runtime_error naming the file; unreadable list files are skipped.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sources/virtualdj/file_tags.h"
#include "sources/virtualdj/virtualdj_paths.h"

namespace tavelo::virtualdj {

struct VDJRawTrack {
    std::string id;  // local_id of raw_path
    std::string artist;
    std::string title;
    std::string genre;
    std::optional<double> bpm;
    std::string camelot;  // Camelot code or empty
    std::optional<std::int64_t> duration_s;
    std::string file_path;  // the path on this computer, or a streaming song's reference
    std::string raw_path;   // as stored
    bool is_streaming = false;

    std::string track_id() const;
};

struct VDJCrate {
    std::string name;       // the list file's name without extension
    std::string full_name;  // below MyLists or Playlists, folders joined by "/", no extension
    std::vector<std::string> paths;  // as listed
};

// The songs of one database in database order. With a cache, the songs lacking a title or a
// length are read from their files first (those whose path_key is in `first` ahead of the rest).
std::vector<VDJRawTrack> iter_tracks(const std::filesystem::path& database,
                                     FileCache* cache = nullptr,
                                     const std::unordered_set<std::string>& first = {},
                                     const Places& places = default_places());

// The crates of the home folder's MyLists and then Playlists folders, each in sorted path order.
std::vector<VDJCrate> iter_crates(const std::optional<std::filesystem::path>& home);
// The song paths a list file holds, or absent when it is not a crate (a filter folder) or cannot
// be read.
std::optional<std::vector<std::string>> crate_paths(const std::filesystem::path& file);

// Every database's songs, the first song of each id kept, in reading order.
struct LibraryIndex {
    std::vector<VDJRawTrack> tracks;
    std::unordered_map<std::string, std::size_t> by_id;

    const VDJRawTrack* find(const std::string& id) const;
};
// The history files' paths are read first so that played songs get their tags first.
LibraryIndex library_index(const std::vector<std::filesystem::path>& databases,
                           FileCache* cache = nullptr,
                           const std::optional<std::filesystem::path>& home = std::nullopt,
                           const Places& places = default_places());

// Text read as a number the way VirtualDJ's attributes are written: surrounding blanks allowed,
// the whole text must be a finite number.
std::optional<double> parse_number(std::string_view text);
// The tempo rule: the first of the values that reads as a number above 0; below 10 it is a beat
// length in seconds (60 / value); rounded to 2 decimals.
std::optional<double> tempo_of(std::string_view tags_bpm, std::string_view scan_bpm);
// Bytes as UTF-8, each undecodable byte replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace tavelo::virtualdj
