// What the audio files themselves say, for songs VirtualDJ's database does not describe well
// enough, and the cache of those readings on disk.
//
// Tags are looked up by their names in each container (ID3v2 frames, Vorbis comments, MP4 atoms
// including iTunes' freeform key atom), in the order of TAG_NAMES; the length is the stream's.
// The cache file maps "path|size" to one file's information, so a file is read again only when it
// is new or its size changed.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace tavelo::virtualdj {

// The cache file's place below the program's data folder.
inline constexpr const char* FILE_CACHE_NAME = "virtualdj/files.json";
// Seconds of tag reading one cache object allows, over all its prefetches.
inline constexpr double FILE_BUDGET_S = 30.0;
inline constexpr int TAG_WORKERS = 8;

struct TagField {
    std::string_view field;
    std::array<std::string_view, 4> names;  // empty names are unused
};
// Per field, the names tried in order (ID3 frame, Vorbis comment, MP4 atom).
inline constexpr std::array<TagField, 5> TAG_NAMES{{
    {"artist", {"TPE1", "artist", "\u00a9ART", ""}},
    {"title", {"TIT2", "title", "\u00a9nam", ""}},
    {"genre", {"TCON", "genre", "\u00a9gen", ""}},
    {"key", {"TKEY", "initialkey", "key", "----:com.apple.iTunes:initialkey"}},
    {"bpm", {"TBPM", "bpm", "tmpo", ""}},
}};

struct FileInfo {
    std::string artist;
    std::string title;
    std::string genre;
    std::string key;                     // as tagged, any notation
    std::optional<double> bpm;           // rounded to 2 decimals
    std::optional<std::int64_t> length;  // whole seconds
    // Why the file gave nothing (only in the cache, which remembers unreadable files too, so an
    // unchanged damaged file is not opened again); empty for a file that was read.
    std::string unreadable;
    bool operator==(const FileInfo&) const = default;
};

// The file's information, or the reason it could not be read as audio. Never throws.
std::optional<FileInfo> read_file_info(const std::filesystem::path& path,
                                       std::string* failure = nullptr);

// How many audio files read_file_info has opened in this process (every thread).
std::int64_t files_opened();

// The tag reader's cache. prefetch may be called from one thread at a time; it reads on its own
// pool of workers and returns when all reads are done.
class FileCache {
  public:
    // Loads `path`; a missing, unreadable or damaged file gives an empty cache. A budget of 0 or
    // less reads no file: only what the cache holds is used.
    explicit FileCache(std::filesystem::path path, double budget_s = FILE_BUDGET_S,
                       core::Clock& clock = core::system_clock());

    static std::string cache_key(std::string_view path, std::string_view size_text);

    // Reads the files of (path, size text) pairs not yet cached, in list order, on `workers`
    // threads. The first prefetch with work starts the budget; a read that would start after it
    // is skipped (and read by a later cache object).
    void prefetch(const std::vector<std::pair<std::string, std::string>>& items,
                  int workers = TAG_WORKERS);
    // Writes the cache file whole when something was added; failures are ignored.
    void save();

    const FileInfo* find(std::string_view path, std::string_view size_text) const;
    std::size_t size() const { return _data.size(); }
    bool dirty() const { return _dirty; }
    // Reads skipped for lack of time, and the asked-for files that gave no information (read now
    // or remembered from an earlier read), by reason.
    std::int64_t skipped_for_time() const { return _late; }
    const std::map<std::string, std::int64_t>& failures() const { return _failures; }

  private:
    std::filesystem::path _path;
    double _budget_s;
    core::Clock& _clock;
    std::optional<double> _deadline;
    std::unordered_map<std::string, FileInfo> _data;
    bool _dirty = false;
    std::int64_t _late = 0;
    std::map<std::string, std::int64_t> _failures;
};

}  // namespace tavelo::virtualdj
