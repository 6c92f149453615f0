// rekordbox to the common library: reads the master database once and builds a BridgedLibrary
// (tracks on drives that are not attached left out, play counts observed in the song history,
// the curated playlists trusted). Streaming tracks are kept apart: findable, never suggested.
//
// Throws library::NotFound when a chosen file has gone or no database is found, RekordboxError
// when it cannot be decrypted, core::SqliteError when a table it reads is missing.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "library/bridge_common.h"
#include "sources/rekordbox/rekordbox_adapter.h"

namespace tavelo::rekordbox {

struct BuildOptions {
    bool connected_only = true;
    std::optional<std::string> path;  // absent: the database rekordbox's settings name
    std::string passphrase;
    std::filesystem::path home;
};

std::unique_ptr<library::BridgedLibrary> build(const BuildOptions& options);

// The EngineTrack of a rekordbox track (the watcher's live look-up inserts these too).
library::TrackPtr to_engine_track(const RekordboxTrack& t);

// What the library command prints for a built library: the summary with the build time, the
// crate categories and the play counts, ending with a line feed.
std::string library_report(const library::BridgedLibrary& lib, double build_seconds);

}  // namespace tavelo::rekordbox
