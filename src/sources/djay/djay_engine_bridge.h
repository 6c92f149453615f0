// djay Pro to the common library: reads MediaLibrary.db once and builds a BridgedLibrary.
//
// Tracks on drives that are not attached are left out (counted as offline) unless that would
// leave nothing; play counts come from the observed history; the trusted crates are the curated
// playlists. Streaming tracks are held for recognition and never suggested.
// `build` throws library::NotFound when there is no library file and core::SqliteError when it
// cannot be read. Safe to call from any thread (each call opens its own connection).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/bridge_common.h"
#include "sources/djay/djay_adapter.h"

namespace tavelo::djay {

// The library file for `path_override`, or library::NotFound with the message for the user.
std::string find_db_or_throw(const std::optional<std::string>& path_override);

std::unique_ptr<library::BridgedLibrary> build(
    bool connected_only = true, const std::optional<std::string>& path_override = std::nullopt);

// A track of the common library made from a djay track (the UUID as id, the URI as file path).
library::TrackPtr to_engine_track(DjayTrack t);

// Plays per track id: history items by ascending rowid, matched to `tracks` by lower-cased artist
// and title (the later track wins); an item of the track counted just before is a re-cue.
std::unordered_map<std::string, std::int64_t> observed_play_counts(
    const std::vector<DjayHistoryItem>& items, const std::vector<library::TrackPtr>& tracks);

// Every playlist as a crate of the `kept` tracks it lists, with its full name from the top.
std::vector<library::Crate> build_crates(const std::vector<DjayPlaylist>& playlists,
                                         const std::vector<DjayPlaylistItem>& items,
                                         const std::vector<library::TrackPtr>& kept);

// The library command's text for a built library: the summary with the build time, the crate
// categories and the play counts, each line ending in a line feed.
std::string library_report(const library::BridgedLibrary& lib, double build_seconds);

// A streaming track djay added since the library was built: the first streaming track of the
// library file at `path` with the match key of `artist` and `title`, or nullptr. Opens and closes
// its own connection.
library::TrackPtr live_lookup(const std::string& path, const std::string& artist,
                              const std::string& title);

// The check command's text for an open library after its "reading ..." line: the counts of the
// fields read from the local tracks and the first five of them.
std::string check_report(core::Db& db);

}  // namespace tavelo::djay
