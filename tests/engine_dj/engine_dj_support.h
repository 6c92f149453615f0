// Shared by the Engine DJ tests: the real schema dumps, and a home folder of our own so that the
// reader never finds a library of the machine it runs on.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/engine_dj_fixture.h"
#include "fixtures/temp_dir.h"

namespace tavelo::engine_dj::testing {

// Every Engine DJ schema of 2.x or later in the shared test data, desktop and unit firmware
// ("desktop-2.0.0", ..., "unit-firmware-4.2.0"); empty without the test data.
const std::vector<std::string>& schema_versions();
// The schema dump of that name ("4.0.0" alone names the desktop one), read from the test data.
// Throws without the test data: every test that builds a library from a schema (directly or
// through the helpers below) starts with TAVELO_SKIP_WITHOUT_TESTDATA("engine").
std::string schema_sql(const std::string& version);

inline constexpr const char* GIG = "[2024-03-15] Club Night";

// A small file at `p`, with its folders.
void touch(const std::filesystem::path& p);

// An Engine Library folder under `root` built on the schema of `version`: Kiro - Tide (240 s),
// Luma - Drift (300 s) and Noor - Ritual (280 s) as files under root/Music, Gone - Lost whose
// file is missing, Web - Stream (streaming); the lists Gigs/GIG (Tide, Lost, Drift), Deep House
// (Ritual, Tide), Empty and Lost only. Its hm.db holds set 1: Tide, Tide, Drift,
// set 2: Tide, and set 3: Stream.
// Returns the "Engine Library" folder.
std::filesystem::path desktop_library(const std::filesystem::path& root,
                                      const std::string& version);

// The unit cache of `data` (the program's data folder) with two copied drives, "MY STICK (USB 1)"
// and "(SD)", each with rows 6 and 7 and a GIG list of row 7; only MY STICK has an hm.db (set 1:
// Seven then Six; set 2 from "Other drive": Elsewhere). Returns the cache folder.
std::filesystem::path unit_cache(const std::filesystem::path& data);

// A unit cache in `data` with two drives whose tracks all mix well: "DJ STICK (USB 1)" (source
// 0) with `first` tracks and "SD CARD (SD)" (source 1) with `second`. Returns the cache folder.
std::filesystem::path mixable_unit_cache(const std::filesystem::path& data, int first, int second);

// A generated library of a few hundred tracks: what was put in, for the checks.
struct GeneratedLibrary {
    std::filesystem::path folder;  // the "Engine Library" folder
    int files = 0;                 // tracks whose file is on disk
    int missing = 0;               // tracks whose file is not
    int streaming = 0;
    std::vector<int> played;  // indexes of the file tracks with at least one play
    int gig_lists = 0;        // dated gig lists, three folders deep
    int gig_tracks = 0;       // their entries, all on kept tracks
};
// Track i is "Artist {i % 40} - Title {i}"; `files` of them on disk, then `missing` whose file
// is gone, then `streaming` streaming ones.
GeneratedLibrary generated_library(const std::filesystem::path& root, const std::string& version,
                                   int files, int missing, int streaming);

// HOME points into a fresh folder while the object lives.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return _dir.path(); }
    std::filesystem::path operator/(const std::string& name) const { return _dir / name; }

  private:
    fixtures::TempDir _dir;
    std::optional<std::string> _saved;
};

}  // namespace tavelo::engine_dj::testing
