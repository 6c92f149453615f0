// Engine DJ to the common library: the desktop library of this computer, or the unit cache, the
// folder where the StageLinQ client copies the libraries of the drives plugged into an Engine
// unit (one sub-folder per drive, each with m.db and perhaps hm.db).
//
// Track ids are "{n}:{Track.id}", n numbering the sources from 0 (the desktop library is the
// single source 0), so the same row of two drives gives two tracks. Reads only; prints its notes
// to the console. `build` throws library::NotFound when the override or the unit cache holds no
// library, core::SqliteError when a database cannot be read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/bridge_common.h"
#include "sources/engine_dj/enginedj_adapter.h"

namespace tavelo::engine_dj {

// Plays that ended sooner than this are left out of the stick history.
inline constexpr double MIN_PLAYED_S = 45.0;
// The program's data folder inside the home folder, which holds the unit cache.
inline constexpr const char* DATA_FOLDER_NAME = ".tavelo";
inline constexpr const char* DESKTOP_LABEL = "Engine DJ";
inline constexpr const char* UNIT_FALLBACK_LABEL = "Engine player";
inline constexpr const char* EMPTY_UNIT_CACHE_MESSAGE =
    "no library has been fetched from an Engine unit yet";

using EngineDJTrack = library::EngineTrack;

// The unit cache inside the program's data folder (~/.tavelo): engine/unit.
std::filesystem::path unit_cache_folder(const std::filesystem::path& data_folder);

// The sub-folders of `root` that hold an m.db file, sorted by path; empty when root is not a
// folder.
std::vector<std::filesystem::path> unit_sources(const std::filesystem::path& root);

// What the unit cache holds, one entry per unit source, compared to tell whether a reload is
// needed. A folder whose m.db cannot be read gives ("folder", "", -1, -1).
struct SourceSignature {
    std::string folder;
    std::string uuid;
    std::int64_t track_count = -1;
    std::int64_t max_track_id = -1;
    bool operator==(const SourceSignature&) const = default;
};
using Signature = std::vector<SourceSignature>;
Signature signature(const std::filesystem::path& root);

// Whether `path`, resolved, is `unit_cache` resolved; false on any file-system error.
bool is_unit_cache(const std::string& path, const std::filesystem::path& unit_cache);

struct BuildOptions {
    std::optional<std::string> db_path_override;  // a folder or m.db; the unit cache for units
    std::filesystem::path unit_cache;
    bool connected_only = true;  // the attached-drive check (never for the unit's drives)
};
std::unique_ptr<library::BridgedLibrary> build(const BuildOptions& options);

// The name shown for one source's history: the unit folder without a trailing " (USB 1)" or
// " (SD)" ("Engine player" when nothing is left), or "Engine DJ" for the desktop library.
std::string stick_label(const std::string& db_path, bool from_unit);

// The plays worth sending to the hosted service, grouped by (label, list): absent when no list
// keeps a play. Each list is serialised as a JSON object {label, name, tz, plays: [{track_id,
// at, artist, title}]}.
std::optional<library::StickHistory> stick_history(
    const std::vector<std::pair<std::string, EngineHistoryEntry>>& labelled);

// The plays the learning store is refreshed from: every unit source's hm.db in folder order for
// the unit cache, else the hm.db beside the discovered m.db (none: empty).
std::vector<EngineHistoryEntry> history_for(const std::optional<std::string>& db_path_override,
                                            const std::filesystem::path& unit_cache);

// The common history record of one play.
library::HistoryEntry to_history_entry(const EngineHistoryEntry& e);

}  // namespace tavelo::engine_dj
