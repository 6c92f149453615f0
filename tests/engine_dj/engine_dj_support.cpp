/*
 * Builds the Engine libraries, histories and unit caches that the tests read, as real SQLite files
 * under a temporary folder. Each builder creates its database from a schema script in the test
 * data, adds tracks, then playlists that refer to the returned track ids, and the history goes
 * into a second database beside it. History rows carry no track id, so artist, title and length
 * must be the same in both places for a play to find its track. The tests' expected ids and counts
 * follow from the insert order and formulas here, so a change to either breaks them.
 */
#include "engine_dj_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "fixtures/testdata.h"
#include "sources/engine_dj/enginedj_bridge.h"

namespace tavelo::engine_dj::testing {

namespace fs = std::filesystem;
using fixtures::EngineHistoryFixture;
using fixtures::EngineLibraryFixture;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "audio";
}

// Three playable files, one whose file is gone, one streaming track; a dated gig list inside a
// folder (trusted), a genre list, an empty list and a list of the lost track only. The history
// plays Tide twice in a row, then Drift, and Tide again in another set.
fs::path desktop_library(const fs::path& root, const std::string& version) {
    // The database lies two folders below root, while track paths are relative to the library
    // folder one level up from it. That is why "../Music/" leads to root / "Music".
    const fs::path m_db = root / LIBRARY_FOLDER_NAME / DATABASE_FOLDER_NAME / LIBRARY_DB_NAME;
    EngineLibraryFixture f(m_db, schema_sql(version));
    for (const char* name : {"tide.mp3", "drift.mp3", "ritual.mp3"}) touch(root / "Music" / name);
    auto tide = f.track({.artist = "Kiro",
                         .title = "Tide",
                         .genre = "House",
                         .bpm_analyzed = 124,
                         .key = 4,
                         .length = 240,
                         .path = "../Music/tide.mp3"});
    auto drift =
        f.track({.artist = "Luma", .title = "Drift", .length = 300, .path = "../Music/drift.mp3"});
    auto ritual = f.track(
        {.artist = "Noor", .title = "Ritual", .length = 280, .path = "../Music/ritual.mp3"});
    // No touch for this one: the row is complete but its file does not exist.
    auto lost =
        f.track({.artist = "Gone", .title = "Lost", .length = 200, .path = "../Music/lost.mp3"});
    f.track({.artist = "Web", .title = "Stream", .length = 200, .uri = "tidal:9"});
    auto gigs = f.playlist("Gigs");
    auto gig = f.playlist(GIG, gigs);
    // The lost track sits in the middle, so a test can see that dropping it leaves the order of
    // the others intact.
    for (auto t : {tide, lost, drift}) f.entry(gig, t);
    auto deep = f.playlist("Deep House");
    for (auto t : {ritual, tide}) f.entry(deep, t);
    f.playlist("Empty");
    f.entry(f.playlist("Lost only"), lost);
    // Closed here so that nothing is pending when a test opens the same file.
    f.close();

    EngineHistoryFixture h(m_db.parent_path() / HISTORY_DB_NAME);
    // Lists 2 and 3 below get no such call, just plays, and a build still makes a history list of
    // each.
    h.list(1, "Europe/Berlin", std::nullopt);
    h.play({.list_id = 1, .start_time = 1000, .artist = "Kiro", .title = "Tide", .length = 240});
    h.play({.list_id = 1, .start_time = 1100, .artist = "Kiro", .title = "Tide", .length = 240});
    h.play({.list_id = 1, .start_time = 1400, .artist = "Luma", .title = "Drift", .length = 300});
    h.play({.list_id = 2, .start_time = 5000, .artist = "Kiro", .title = "Tide", .length = 240});
    h.play({.list_id = 3, .start_time = 9000, .artist = "Web", .title = "Stream", .length = 200});
    h.close();
    return root / LIBRARY_FOLDER_NAME;
}

// Two drives copied from a unit; row 7 of each. The drives' files are not on this computer.
fs::path unit_cache(const fs::path& data) {
    const fs::path cache = unit_cache_folder(data);
    for (const char* drive : {"MY STICK (USB 1)", "(SD)"}) {
        EngineLibraryFixture f(cache / drive / LIBRARY_DB_NAME, schema_sql("4.0.0"));
        // The ids are fixed, and the same on both drives, so a row id alone is ambiguous and the
        // source number has to tell them apart. Using the drive's name as artist lets a test see
        // which one it got.
        f.track(
            {.artist = drive, .title = "Six", .length = 200, .path = "../Music/six.mp3", .id = 6});
        auto seven = f.track({.artist = drive,
                              .title = "Seven",
                              .length = 210,
                              .path = "../Music/seven.mp3",
                              .id = 7});
        f.entry(f.playlist(GIG), seven);
    }
    EngineHistoryFixture h(cache / "MY STICK (USB 1)" / HISTORY_DB_NAME);
    h.list(1, "UTC", "");
    h.list(2, "UTC", "Other drive");
    h.play({.list_id = 1,
            .start_time = 100,
            .artist = "MY STICK (USB 1)",
            .title = "Seven",
            .length = 210});
    h.play({.list_id = 1,
            .start_time = 400,
            .artist = "MY STICK (USB 1)",
            .title = "Six",
            .length = 200});
    // This title is in neither drive's database. It raises no play count but still belongs in the
    // history.
    h.play({.list_id = 2, .start_time = 900, .title = "Elsewhere", .length = 200});
    h.close();
    return cache;
}

const std::vector<std::string>& schema_versions() {
    // The folder is read once, on the first call, and later calls return the same list.
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code, a missing test data folder gives an empty loop and not an
        // exception, and so an empty list of versions. This matters because test instances are
        // made from it before any test could skip.
        for (const auto& e : fs::directory_iterator(fixtures::testdata_root() / "engine", ec)) {
            std::string name = e.path().filename().string();
            const std::string suffix = ".m.db.sql";
            if (!name.ends_with(suffix)) continue;
            name.resize(name.size() - suffix.size());
            // These schemas have the older layout, which the library command refuses, so they
            // cannot run through the tests meant for every schema.
            if (name.ends_with("1.0.3") || name.starts_with("prime-")) continue;
            out.push_back(name);
        }
        // A directory comes in no fixed order. Sorting puts versions of one family side by side,
        // which the command test needs to pick the first and last of each by comparing neighbours.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return v;
}

std::string schema_sql(const std::string& version) {
    // A bare version means the desktop program: "4.0.0" reads "desktop-4.0.0.m.db.sql". A name
    // with a dash, such as "unit-firmware-1.0.3", is used as it is.
    const std::string stem =
        version.find('-') == std::string::npos ? "desktop-" + version : version;
    return fixtures::read_text_file(fixtures::testdata_root() / "engine" / (stem + ".m.db.sql"));
}

namespace {

// The track rows and the history rows both take their texts and lengths from these three, which
// keeps them in step. Artists repeat after 40 tracks, but titles do not repeat.
std::string _artist(int i) { return "Artist " + std::to_string(i % 40); }
std::string _title(int i) { return "Title " + std::to_string(i); }
double _length(int i) { return 180 + i % 120; }

}  // namespace

// Index i decides what a track is: the first `files` have a file, the next `missing` have a path
// without one, the last `streaming` have a uri. With 290, 10 and 5 that is 0 to 289, 290 to 299
// and 300 to 304. `files` must be above zero, as it is a divisor below.
GeneratedLibrary generated_library(const fs::path& root, const std::string& version, int files,
                                   int missing, int streaming) {
    GeneratedLibrary g;
    g.folder = root / LIBRARY_FOLDER_NAME;
    g.files = files;
    g.missing = missing;
    g.streaming = streaming;
    const fs::path m_db = g.folder / DATABASE_FOLDER_NAME / LIBRARY_DB_NAME;
    EngineLibraryFixture f(m_db, schema_sql(version));
    f.db().exec("BEGIN");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < files + missing + streaming; ++i) {
        fixtures::EngineTrackRow row{.artist = _artist(i),
                                     .title = _title(i),
                                     .genre = i % 2 ? "Techno" : "House",
                                     .bpm = 120.0 + i % 10,
                                     .key = i % 24,
                                     .length = _length(i)};
        if (i < files + missing)
            row.path = "../Music/t" + std::to_string(i) + ".mp3";
        else
            row.uri = "tidal:" + std::to_string(i);
        if (i < files) touch(root / "Music" / ("t" + std::to_string(i) + ".mp3"));
        ids.push_back(f.track(row));
    }
    auto gigs = f.playlist("Gigs");
    auto year = f.playlist("2024", gigs);
    for (int d = 1; d <= 4; ++d) {
        auto list =
            f.playlist("[2024-03-0" + std::to_string(d) + "] Club " + std::to_string(d), year);
        // The remainder keeps each entry among the tracks that have a file, so no list shrinks in
        // a build. Steps of 3 span 57, so the 20 entries of a list are distinct when files is
        // above 57.
        for (int k = 0; k < 20; ++k) f.entry(list, ids[(d * 37 + k * 3) % files]);
        ++g.gig_lists;
        g.gig_tracks += 20;
    }
    auto genres = f.playlist("Genres");
    auto techno = f.playlist("Techno", genres);
    // Odd indices are the ones given the genre Techno above; 290 files make 145 entries.
    for (int i = 1; i < files; i += 2) f.entry(techno, ids[i]);
    f.playlist("Empty");
    f.db().exec("COMMIT");
    f.close();

    EngineHistoryFixture h(m_db.parent_path() / HISTORY_DB_NAME);
    h.db().exec("BEGIN");
    // A flag and not a counter, since sets overlap and g.played must name each track once.
    std::vector<bool> played(files, false);
    for (int set = 1; set <= 6; ++set) {
        h.list(set, "Europe/Berlin", std::nullopt);
        // Sets start a day apart and their 15 plays begin 240 seconds apart, so a set starts its
        // last play after 56 minutes and never runs into the next.
        double at = 1.7e9 + set * 86400.0;
        for (int k = 0; k < 15; ++k) {
            // Wraps round at the end of the files: with 290, set 6 starts at 246 and its last play
            // is 344 - 290 = 54.
            const int i = (set * 41 + k * 7) % files;
            played[i] = true;
            h.play({.list_id = set,
                    .start_time = at,
                    .artist = _artist(i),
                    .title = _title(i),
                    .key = i % 24,
                    .length = _length(i),
                    .bpm = 120.0 + i % 10});
            at += 240;
        }
    }
    h.db().exec("COMMIT");
    h.close();
    for (int i = 0; i < files; ++i)
        if (played[i]) g.played.push_back(i);
    return g;
}

fs::path mixable_unit_cache(const fs::path& data, int first, int second) {
    const fs::path cache = unit_cache_folder(data);
    // The names are chosen so that the first also sorts first, which makes `first` the size of
    // source 0 and `second` that of source 1.
    const std::pair<const char*, int> drives[] = {{"DJ STICK (USB 1)", first},
                                                  {"SD CARD (SD)", second}};
    for (const auto& [drive, count] : drives) {
        EngineLibraryFixture f(cache / drive / LIBRARY_DB_NAME, schema_sql("4.0.0"));
        f.db().exec("BEGIN");
        // Tempo stays between 124 and 126 and the key within four values, so the tracks are close
        // enough to be suggested for one another. The drive's first two letters in the artist keep
        // "Groove 1" of one drive from being the same track as that of the other. No audio files
        // are made.
        for (int i = 1; i <= count; ++i)
            f.track({.artist = std::string(drive).substr(0, 2) + " Artist " + std::to_string(i),
                     .title = "Groove " + std::to_string(i),
                     .genre = "House",
                     .bpm_analyzed = 124.0 + i % 3,
                     .key = i % 4,
                     .length = 300.0 + i,
                     .path = "Music/groove" + std::to_string(i) + ".mp3"});
        f.db().exec("COMMIT");
    }
    return cache;
}

TempHome::TempHome() {
    // The value is copied before setenv, which may invalidate the pointer getenv gave. HOME
    // belongs to the whole process, so objects of this type must end in reverse order of their
    // making.
    if (const char* h = std::getenv("HOME")) _saved = h;
    ::setenv("HOME", _dir.path().c_str(), 1);
}

TempHome::~TempHome() {
    // A HOME that was not set is removed again, not left as an empty one, since programs can tell
    // the two apart.
    if (_saved)
        ::setenv("HOME", _saved->c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace tavelo::engine_dj::testing
