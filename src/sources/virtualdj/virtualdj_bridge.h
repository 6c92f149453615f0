// VirtualDJ to the common library: every database's songs, completed from the files' tags, the
// lists and playlists as crates, and play counts from the history files.
//
// Track ids are local_id of the stored path, so a song keeps its id whichever drive letter or
// mount point its drive has. Songs with the same portable track id become one library track; the
// others' ids are kept as aliases that find it. The tag cache lives at
// <data folder>/virtualdj/files.json; with no data folder the tags are read but not kept.
//
// Throws library::NotFound when no database is found, std::runtime_error when a database cannot
// be read. Prints its notes (files that could not be read, songs still waiting for their tags).
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/bridge_common.h"
#include "library/now_playing.h"
#include "sources/virtualdj/file_tags.h"
#include "sources/virtualdj/virtualdj_adapter.h"
#include "sources/virtualdj/virtualdj_history.h"
#include "sources/virtualdj/virtualdj_paths.h"

namespace tavelo::virtualdj {

// VirtualDJ's tracks are the common record.
using VirtualDJTrack = library::EngineTrack;

struct BuildOptions {
    std::optional<std::string> override;  // a database file or a home folder
    std::filesystem::path data_folder;    // where the tag cache is kept; empty: no cache
    bool connected_only = true;
    Places places = default_places();
    double tag_budget_s = FILE_BUDGET_S;
    core::Clock* clock = nullptr;  // the budget's clock; nullptr: the system's
};

// What one build read, for the library command and the tests.
struct BuildStats {
    std::int64_t databases = 0;
    std::int64_t songs = 0;           // tracks read from the databases (first of each id)
    std::int64_t tag_reads_late = 0;  // songs left for a later build for lack of time
    std::map<std::string, std::int64_t> unreadable;  // audio files that gave nothing, by reason
    std::int64_t history_entries = 0;
};

std::filesystem::path file_cache_path(const std::filesystem::path& data_folder);

std::unique_ptr<library::BridgedLibrary> build(const BuildOptions& options,
                                               BuildStats* stats = nullptr);

// The history entries of the home folder found from the override, completed from a library
// index read with a fresh tag cache that is not saved.
std::vector<VDJHistoryEntry> history_for(const BuildOptions& options);

// Lookups for enrich and the poller: over an index that outlives the lookup, and over an index
// the lookup keeps alive.
TrackLookup lookup_in(const LibraryIndex& index);
TrackLookup lookup_in(std::shared_ptr<const LibraryIndex> index);

// The index the poller completes entries from: every database's songs with the tags the cache
// already holds (no audio file is read).
std::shared_ptr<const LibraryIndex> cached_index(const BuildOptions& options);

}  // namespace tavelo::virtualdj
