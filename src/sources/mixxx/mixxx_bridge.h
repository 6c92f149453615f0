// Mixxx to the common library: tracks keyed by Mixxx's own library id, crates and the DJ's
// playlists as crates, play counts and the play history from the history playlists.
//
// Reads only; the database is opened read-only and closed before `build` returns. `build` throws
// library::NotFound when there is no database at the path, std::runtime_error (one line naming
// the path) when it is not a Mixxx library this program reads.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/bridge_common.h"
#include "library/history_entry.h"
#include "sources/mixxx/mixxx_adapter.h"

namespace tavelo::mixxx {

inline constexpr const char* NOT_FOUND_MESSAGE =
    "No Mixxx library found. Start Mixxx once, or pass the path to mixxxdb.sqlite (or the folder "
    "holding it) if your settings folder is somewhere unusual.";

// The database at `path` (a file, or a settings folder holding mixxxdb.sqlite), else NotFound
// "No Mixxx library found at {path}".
std::string find_db_or_throw(const std::string& path);

// The common track of a row, keyed by its library id.
library::TrackPtr to_engine_track(const MixxxRawTrack& raw);

// `connected_only`: leave out tracks on drives that are not attached and files that are gone.
std::unique_ptr<library::BridgedLibrary> build(const std::string& path, bool connected_only = true);

// The plays as history records, in play order; a play ends when the next one of the same
// session starts.
std::vector<library::HistoryEntry> to_history(const std::vector<MixxxPlay>& plays);
std::vector<library::HistoryEntry> history_for(const std::string& path);

// The library command's report: the summary, the database's schema version, crates, play counts
// and the history sessions (whole lines). Without a path (no database: an empty library) the
// database line is left out and the history is empty.
std::string library_report(const std::optional<std::string>& path,
                           const library::BridgedLibrary& lib, double build_seconds);

}  // namespace tavelo::mixxx
