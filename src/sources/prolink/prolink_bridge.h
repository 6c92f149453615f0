// The library of the `prolink` kind: the export databases of the media in Pioneer players
// (copied by the players' stick poller into a cache folder), or one export.pdb the DJ chose,
// turned into the common BridgedLibrary: tracks, playlists as crates, play counts from the
// sticks' history lists and a history summary for the hosted service.
//
// The cache folder (~/.tavelo/prolink/sticks) holds one folder per medium, "p{player}-s{slot}",
// each with its export.pdb. Everything here reads or writes files only; any thread may call it.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/bridge_common.h"

namespace tavelo::prolink {

// Under the program's data folder.
inline const std::filesystem::path STICKS_FOLDER = std::filesystem::path("prolink") / "sticks";
inline constexpr const char* EXPORT_FILE = "export.pdb";
inline constexpr const char* STICK_LABEL = "USB stick";
inline constexpr const char* STICK_ORIGIN = "pioneer";

// (player number, slot) of a medium in a player, or (0, 0) for a single export.pdb the DJ chose,
// to the database's bytes. Walked in ascending key order.
using MediumKey = std::pair<int, int>;
using StickMap = std::map<MediumKey, std::vector<std::uint8_t>>;

// The library id of a track on a medium: "2-3:117" for the USB slot of player 2, "0:117" for a
// chosen file.
std::string local_id(MediumKey key, std::uint32_t rekordbox_id);

// The library of the sticks. Throws pdb::PdbError (a std::runtime_error) for a database that
// cannot be read. Media with identical bytes (two players sharing one stick) give their tracks
// and playlists once and their history once.
std::unique_ptr<library::BridgedLibrary> build(const StickMap& sticks);

// Replaces the cache folder's contents with the given media: written whole into "<root>.new"
// beside it, then renamed into place. Failures to write throw std::filesystem::filesystem_error.
void save(const StickMap& sticks, const std::filesystem::path& root);
// The media in the cache folder: folders "p{player}-s{slot}" holding an export.pdb, in name
// order; empty when the root is no folder.
StickMap load(const std::filesystem::path& root);
// (folder name, SHA-1 of its export.pdb in lower-case hex), sorted; empty when the root is no
// folder.
std::vector<std::pair<std::string, std::string>> signature(const std::filesystem::path& root);
// Whether `path`, resolved, is the cache folder `cache`, resolved; false on any error.
bool is_cache(const std::filesystem::path& path, const std::filesystem::path& cache);

// The export.pdb a path names: the file itself, or within a stick's folder
// PIONEER/rekordbox/export.pdb (also rekordbox/export.pdb and export.pdb, for a folder that is
// one of those); absent when there is none.
std::optional<std::filesystem::path> export_file_of(const std::filesystem::path& path);

}  // namespace tavelo::prolink
