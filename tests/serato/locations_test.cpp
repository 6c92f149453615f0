// A library kept per location: master.sqlite holds only history and the connection table, and
// the assets and crates live in root.sqlite beside it and in each drive's location.sqlite.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "core/sqlite.h"
#include "fixtures/loopback.h"
#include "fixtures/service_process.h"
#include "sources/serato/engine_bridge.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"
#include "test_support.h"

namespace tavelo::serato {
namespace {

using tavelo::fixtures::free_port;
using tavelo::fixtures::http_get;
using tavelo::fixtures::ServiceProcess;

namespace fs = std::filesystem;
using testing::file_digest;
using testing::run_program;
using testing::TempDir;

// A location database: assets, one space, and crates whose entries name assets directly or
// (`through_space_asset`) through space_asset.
void location_db(const fs::path& path, bool through_space_asset,
                 const std::vector<std::pair<std::string, std::string>>& songs,
                 const std::string& crate) {
    // SQLite creates a missing file but not its folder, so the folder has to come first.
    fs::create_directories(path.parent_path());
    core::Db db(path.string(), core::Db::Mode::ReadWriteCreate);
    // Container 1 is the parent of the crate added below as container 2, which is why the tests
    // expect full names such as "Folder > Warmup".
    db.exec(
        "CREATE TABLE asset (id INTEGER PRIMARY KEY, portable_id TEXT, file_size INTEGER, "
        "type TEXT NOT NULL DEFAULT 'audio', is_missing INTEGER NOT NULL DEFAULT 0, artist TEXT, "
        "name TEXT, genre TEXT, key TEXT, bpm REAL, length_sec INTEGER, dj_play_count INTEGER);"
        "CREATE TABLE space (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE space_asset (id INTEGER PRIMARY KEY, space_id INTEGER, asset_id INTEGER);"
        "CREATE TABLE container (id INTEGER PRIMARY KEY, name TEXT, parent_id INTEGER, "
        "type INTEGER DEFAULT 1, space_id INTEGER);"
        "INSERT INTO space VALUES (1, 'Serato Library');"
        "INSERT INTO container VALUES (1, 'Folder', NULL, 1, 1);");
    // Only one of the two link columns exists in a given file, so a reader has to look at the
    // schema to know how an entry reaches its asset.
    db.exec(through_space_asset
                ? "CREATE TABLE container_asset (id INTEGER PRIMARY KEY, container_id INTEGER, "
                  "space_asset_id INTEGER, list_order INTEGER)"
                : "CREATE TABLE container_asset (id INTEGER PRIMARY KEY, container_id INTEGER, "
                  "asset_id INTEGER, list_order INTEGER)");
    auto c =
        db.prepare("INSERT INTO container (id, name, parent_id, space_id) VALUES (2, ?, 1, 1)");
    c.bind(1, crate).step();
    int n = 0;
    for (const auto& [artist, title] : songs) {
        // Numbering starts at 1 in each database, so two files made here have clashing asset ids.
        ++n;
        auto a = db.prepare(
            "INSERT INTO asset (id, portable_id, file_size, artist, name, genre, key, bpm, "
            "length_sec) VALUES (?, ?, 1000, ?, ?, 'House', '8A', 124, 300)");
        a.bind(1, n).bind(2, "Music/" + title + ".mp3").bind(3, artist).bind(4, title).step();
        auto sa = db.prepare("INSERT INTO space_asset (id, space_id, asset_id) VALUES (?, 1, ?)");
        // The offset of 100 keeps the two kinds of id apart. Asset 1 has space_asset row 101, so a
        // reader that took a space_asset_id for an asset id would find no asset instead of passing
        // by luck.
        sa.bind(1, 100 + n).bind(2, n).step();
        auto e = db.prepare(
            through_space_asset
                ? "INSERT INTO container_asset (container_id, space_asset_id, list_order) "
                  "VALUES (2, ?, ?)"
                : "INSERT INTO container_asset (container_id, asset_id, list_order) VALUES (2, ?, "
                  "?)");
        // The second value is the list order, so the crate keeps the order in which the songs were
        // given.
        e.bind(1, through_space_asset ? 100 + n : n).bind(2, n).step();
    }
}

// The paths of one library on disk. The first three files exist once it is built; missing is only
// named in the connection table and never created.
struct Layout {
    fs::path master, root, drive, missing;
};

// Builds a library of three songs over two location databases that link crate entries in different
// ways, root through space_asset and the drive directly. One read therefore has to handle both
// forms side by side.
Layout per_location_library(const fs::path& dir) {
    Layout l;
    l.master = dir / "_Serato_" / "master.sqlite";
    l.root = dir / "_Serato_" / "root.sqlite";
    l.drive = dir / "usb" / "_Serato_" / "Library" / "location.sqlite";
    l.missing = dir / "gone" / "_Serato_" / "Library" / "location.sqlite";
    location_db(l.root, true, {{"Kiro", "Tide"}, {"Luma", "Drift"}}, "Warmup");
    location_db(l.drive, false, {{"Noor", "Ritual"}}, "Peak Time");
    // Opened after the root database, because that call has already made the _Serato_ folder both
    // files share.
    core::Db m(l.master.string(), core::Db::Mode::ReadWriteCreate);
    // These history entries have no asset id column, so a play can only be tied to a track by its
    // details, such as artist, title and length. One play belongs to a song in the root database
    // and the other to a song on the drive.
    m.exec(
        "CREATE TABLE connection (id INTEGER PRIMARY KEY, location_id INTEGER, database_uri TEXT);"
        "CREATE TABLE history_session (id INTEGER PRIMARY KEY, name TEXT, start_time INTEGER, "
        "end_time INTEGER);"
        "CREATE TABLE history_entry (id INTEGER PRIMARY KEY, session_id INTEGER, artist TEXT, "
        "name TEXT, genre TEXT, key TEXT, bpm REAL, length_sec INTEGER, deck TEXT, "
        "start_time INTEGER, end_time INTEGER, played INTEGER, app_version TEXT);"
        "INSERT INTO history_session VALUES (1, 'Friday', 1000, 2000);"
        "INSERT INTO history_entry VALUES (1, 1, 'Kiro', 'Tide', 'House', '8A', 124, 300, '1', "
        "1000, 1300, 1, '4.0.6');"
        "INSERT INTO history_entry VALUES (2, 1, 'Noor', 'Ritual', 'House', '8A', 124, 300, '2', "
        "1300, 1600, 1, '4.0.6');");
    auto add = m.prepare("INSERT INTO connection (location_id, database_uri) VALUES (?, ?)");
    add.bind(1, 1).bind(2, "root.sqlite").step();
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    add.reset();
    add.bind(1, 2).bind(2, "file://" + l.drive.string()).step();
    add.reset();
    add.bind(1, 3).bind(2, l.missing.string()).step();
    return l;
}

TEST(SeratoLocations, TracksAndCratesComeFromTheLocationDatabasesThatExist) {
    TempDir dir;
    const Layout l = per_location_library(dir.path());
    // Taken before the first read and compared on the last line, so the test also proves that
    // neither the reader nor the reports change the three files.
    const std::string digests = file_digest(l.master) + file_digest(l.root) + file_digest(l.drive);

    auto lib = build(l.master.string());
    ASSERT_EQ(lib.all_tracks().size(), 3u);
    std::set<std::string> crates, titles;
    for (const auto& c : lib.all_crates()) crates.insert(c.full_name);
    for (const auto& t : lib.all_tracks()) titles.insert(t->title);
    EXPECT_EQ(titles, (std::set<std::string>{"Tide", "Drift", "Ritual"}));
    EXPECT_TRUE(crates.count("Folder > Warmup")) << *crates.begin();
    EXPECT_TRUE(crates.count("Folder > Peak Time"));
    // History still comes from master.sqlite, and its plays count.
    std::int64_t plays = 0;
    for (const auto& t : lib.all_tracks()) plays += t->play_count;
    // Tide and Ritual have one play each and Drift has none, so the sum is 2.
    EXPECT_EQ(plays, 2);
    // Ids stay unique although both databases number their assets from 1.
    std::set<std::string> ids;
    // Tide in the root database and Ritual on the drive are both asset 1. If the ids clashed, this
    // set would hold fewer than three.
    for (const auto& t : lib.all_tracks()) ids.insert(t->id.text());
    EXPECT_EQ(ids.size(), 3u);

    std::ostringstream out, err;
    EXPECT_EQ(run_report_command({"--path", l.master.string()}, out, err), 0) << out.str();
    EXPECT_NE(out.str().find("locations     : reading assets from " + l.root.string() + ", " +
                             l.drive.string() + "; not attached: location 3 (" +
                             l.missing.string() + ")"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("  3 local audio tracks"), std::string::npos);
    // The reports that read the tracks beside their own queries read these ones too.
    for (const std::string report : {"--breakdown", "--locations"}) {
        // A new stream for each report, so that a match cannot come from the output of the one
        // before.
        std::ostringstream more;
        EXPECT_EQ(run_report_command({"--path", l.master.string(), report}, more, err), 0)
            << more.str();
        EXPECT_NE(more.str().find(report == "--breakdown" ? "  tracks: 3\n" : "  union across"),
                  std::string::npos)
            << more.str();
    }
    EXPECT_EQ(file_digest(l.master) + file_digest(l.root) + file_digest(l.drive), digests);
}

TEST(SeratoLocations, TheLibraryCommandReadsThem) {
    TempDir dir;
    const Layout l = per_location_library(dir.path());
    // Runs the built program in a process of its own, so the path from command line to printed
    // summary is covered as well as the reader.
    auto r = run_program({TAVELO_LIBRARY_BIN, "--path", l.master.string()}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 tracks"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reading assets from"), std::string::npos) << r.out;
}

TEST(SeratoLocations, TheServiceServesTheirTracksAndCrates) {
    TempDir dir;
    const Layout l = per_location_library(dir.path());
    const int port = free_port();
    ServiceProcess svc(
        TAVELO_SERVER_BIN,
        {"--port", std::to_string(port), "--library-kind", "serato", l.master.string()}, dir.path(),
        dir.path() / "server.log");
    std::string status;
    // An empty reply means the service does not answer yet, so it is asked again for up to 90
    // seconds. The lambda keeps the last reply in status, which the checks below use.
    svc.wait_for([&] { return !(status = http_get(port, "/api/status")).empty(); },
                 std::chrono::seconds(90));
    const std::string found = http_get(port, "/api/search?q=ritual");
    // Stopped before the first assertion, because a failed ASSERT leaves the test at once. The log
    // is read after the stop, so it covers the whole run.
    svc.stop();
    const std::string output = svc.log();
    ASSERT_FALSE(status.empty()) << "the service did not answer:\n" << output;
    EXPECT_NE(status.find("\"tracks\":3"), std::string::npos) << status;
    EXPECT_NE(status.find("\"curated_crates\":"), std::string::npos) << status;
    EXPECT_NE(found.find("Noor"), std::string::npos) << found;  // from the drive's database
}

// Serato DJ 5.1's tables: container_asset links an entry to its crate through
// location_container and names the space_asset row too; master.sqlite's location_connections is
// a view over `location` and `connection`. Serato's own collation orders one index; the reader
// never needs it. With `space_asset_id` false, space_asset has only space_id and asset_id.
struct Song {
    // Unique within one database file only; the root and the drive both have a song 1.
    std::int64_t id;
    // Matches the id of a row in the location table of master.sqlite.
    std::int64_t location;
    std::string artist, title;
    int length_sec;
    std::string key;
};
// One crate to write. Without a parent it is at the top level and its parent_id is NULL. The songs
// are asset ids of the same file in crate order, and an empty list makes a folder that only holds
// other crates.
struct CrateRows {
    std::int64_t id;
    std::string name;
    std::optional<std::int64_t> parent;
    std::vector<std::int64_t> songs;
};

// Writes the asset and crate tables into the file at path. It serves for a location database as
// well as for a master.sqlite that holds everything, since its table names do not overlap with
// those of serato51_master.
void serato51_assets(const fs::path& path, bool space_asset_id, const std::vector<Song>& songs,
                     const std::vector<CrateRows>& crates) {
    fs::create_directories(path.parent_path());
    core::Db db(path.string(), core::Db::Mode::ReadWriteCreate);
    // Must be registered before the CREATE INDEX below, which SQLite refuses when it does not know
    // the collation. The registration belongs to this connection and is not stored in the file, so
    // whoever opens the file later finds an index whose collation is unknown.
    sqlite3_create_collation(db.handle(), "serato_asset_string_comparator", SQLITE_UTF8, nullptr,
                             [](void*, int a, const void* x, int b, const void* y) {
                                 // Compares the bytes both names have, then the lengths. "Tide"
                                 // and "Tides" agree on four bytes, so 4 - 5 = -1 puts the shorter
                                 // one first.
                                 const int n =
                                     std::memcmp(x, y, static_cast<std::size_t>(std::min(a, b)));
                                 return n != 0 ? n : a - b;
                             });
    db.exec(std::string(
                "CREATE TABLE asset (id INTEGER PRIMARY KEY, location_id INTEGER, portable_id "
                "TEXT, file_size INTEGER, type TEXT NOT NULL DEFAULT 'audio', is_missing INTEGER "
                "NOT NULL DEFAULT 0, artist TEXT, name TEXT, genre TEXT, key TEXT, bpm REAL, "
                "length_sec INTEGER, length_ms INTEGER, dj_play_count INTEGER, time_added "
                "INTEGER);"
                "CREATE INDEX asset_name ON asset(name COLLATE serato_asset_string_comparator);"
                "CREATE TABLE space (id INTEGER PRIMARY KEY, name TEXT, list_order INTEGER);") +
            (space_asset_id ? "CREATE TABLE space_asset (id INTEGER PRIMARY KEY, asset_id "
                              "INTEGER, space_id INTEGER);"
                            : "CREATE TABLE space_asset (space_id INTEGER, asset_id INTEGER);") +
            "CREATE TABLE container (id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT, type "
            "INTEGER, list_order INTEGER, space_id INTEGER, portable_id TEXT);"
            "CREATE TABLE location_container (id INTEGER PRIMARY KEY, container_id INTEGER, "
            "location_id INTEGER);"
            "CREATE TABLE container_asset (id INTEGER PRIMARY KEY, asset_id INTEGER, "
            "location_container_id INTEGER, space_asset_id INTEGER, list_order INTEGER, "
            "time_added INTEGER);"
            "INSERT INTO space VALUES (1, 'Serato Library', 0);");
    for (const auto& s : songs) {
        db.prepare(
              "INSERT INTO asset (id, location_id, portable_id, file_size, artist, name, genre, "
              "key, bpm, length_sec) VALUES (?, ?, ?, 1000, ?, ?, 'House', ?, 124, ?)")
            .bind(1, s.id)
            .bind(2, s.location)
            .bind(3, "Music/" + s.title + ".mp3")
            .bind(4, s.artist)
            .bind(5, s.title)
            .bind(6, s.key)
            .bind(7, s.length_sec)
            .step();
        // The id is not set, so this statement works for both shapes of space_asset.
        db.prepare("INSERT INTO space_asset (space_id, asset_id) VALUES (1, ?)")
            .bind(1, s.id)
            .step();
    }
    // Counts on across all crates of the file. In the single library the night's two songs get 1
    // and 2 and the drive's song gets 3, so list_order rises within a crate but need not start at
    // 1.
    int order = 0;
    for (const auto& c : crates) {
        // The values go by column position, and parent_id comes before name in this table, unlike
        // in the container table of location_db.
        db.prepare("INSERT INTO container VALUES (?, ?, ?, 1, 0, 1, '')")
            .bind(1, c.id)
            .bind(2, c.parent)
            .bind(3, c.name)
            .step();
        // A crate without songs gets no location_container row either, so the reader meets folders
        // that have no link at all.
        if (c.songs.empty()) continue;
        db.prepare("INSERT INTO location_container (container_id, location_id) VALUES (?, 1)")
            .bind(1, c.id)
            .step();
        // Has to be read before the loop, because each insert into container_asset changes the
        // last row id.
        const std::int64_t link = db.last_insert_rowid();
        // The subquery asks for rowid, which every such table has. Where space_asset has an id
        // column, that INTEGER PRIMARY KEY is the rowid itself; where it has none, the entry still
        // gets a number although no id column exists to join on.
        for (auto song : c.songs)
            db.prepare(
                  "INSERT INTO container_asset (asset_id, location_container_id, space_asset_id, "
                  "list_order) VALUES (?, ?, (SELECT rowid FROM space_asset WHERE asset_id = ?), "
                  "?)")
                .bind(1, song)
                .bind(2, link)
                .bind(3, song)
                .bind(4, ++order)
                .step();
    }
}

// master.sqlite of Serato 5.1 without assets: drives, their connections and the history.
void serato51_master(const fs::path& path, const std::vector<std::pair<int, std::string>>& uris) {
    fs::create_directories(path.parent_path());
    // Opens the file or creates it. In the single library the asset tables are already there and
    // these are added beside them.
    core::Db m(path.string(), core::Db::Mode::ReadWriteCreate);
    // The history rows leave out asset_id, so it takes its default of -1 and points at no asset.
    // The plays must be matched by the song's details, and the lengths of 300 and 320 are those of
    // Tide and Ritual in the song lists below.
    m.exec(
        "CREATE TABLE location (id INTEGER PRIMARY KEY, path TEXT, uuid TEXT, "
        "show_when_disconnected INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE connection (id INTEGER PRIMARY KEY, location_id INTEGER, database_uri "
        "TEXT);"
        "CREATE VIEW location_connections AS SELECT l.id AS location_id, c.database_uri, "
        "l.show_when_disconnected FROM location l LEFT JOIN connection c ON c.location_id = l.id;"
        "CREATE TABLE history_session (id INTEGER PRIMARY KEY, name TEXT, start_time INTEGER, "
        "end_time INTEGER);"
        "CREATE TABLE history_entry (id INTEGER PRIMARY KEY, session_id INTEGER, asset_id "
        "INTEGER DEFAULT -1, artist TEXT, name TEXT, genre TEXT, key TEXT, bpm REAL, length_sec "
        "INTEGER, deck TEXT, start_time INTEGER, end_time INTEGER, played INTEGER, app_version "
        "TEXT);"
        "INSERT INTO history_session VALUES (1, 'Friday', 1000, 2000);"
        "INSERT INTO history_entry (session_id, artist, name, genre, key, bpm, length_sec, deck, "
        "start_time, end_time, played, app_version) VALUES "
        "(1, 'Kiro', 'Tide', 'House', '8A', 124, 300, '1', 1000, 1300, 1, '5.1.0'), "
        "(1, 'Noor', 'Ritual', 'House', '8A', 124, 320, '2', 1300, 1600, 1, '5.1.0');");
    // Each pair becomes a location and its one connection. The ids must be those used in
    // Song::location, or the assets would belong to a location that master.sqlite does not know.
    for (const auto& [id, uri] : uris) {
        m.prepare("INSERT INTO location (id, path) VALUES (?, '')").bind(1, id).step();
        m.prepare("INSERT INTO connection (location_id, database_uri) VALUES (?, ?)")
            .bind(1, id)
            .bind(2, uri)
            .step();
    }
}

// Drift has no history entry, so it is the one track expected with no plays.
const std::vector<Song> ROOT_SONGS = {{1, 1, "Kiro", "Tide", 300, "8A"},
                                      {2, 1, "Luma", "Drift", 280, "9A"}};
// The first crate holds no songs and is only the parent of the second, whose full name therefore
// begins with "Sets > ".
const std::vector<CrateRows> ROOT_CRATES = {{1, "Sets", std::nullopt, {}},
                                            {2, "[2024-03-15] Club Night", 1, {1, 2}}};
// Song 1 and crate 1 again, on purpose the same ids as in the root's lists.
const std::vector<Song> DRIVE_SONGS = {{1, 2, "Noor", "Ritual", 320, "10A"}};
const std::vector<CrateRows> DRIVE_CRATES = {{1, "Peak Time", std::nullopt, {1}}};

// The 5.1 library split into root.sqlite beside master.sqlite and one drive's location.sqlite.
fs::path split_serato51_library(const fs::path& dir, bool space_asset_id) {
    const fs::path master = dir / "_Serato_" / "master.sqlite";
    const fs::path drive = dir / "usb" / "_Serato_" / "Library" / "location.sqlite";
    serato51_assets(dir / "_Serato_" / "root.sqlite", space_asset_id, ROOT_SONGS, ROOT_CRATES);
    serato51_assets(drive, space_asset_id, DRIVE_SONGS, DRIVE_CRATES);
    // The root is given as a bare name and the drive as an absolute path, so both forms are
    // resolved here too.
    serato51_master(master, {{1, "root.sqlite"}, {2, drive.string()}});
    return master;
}

// The same library with every asset and crate in master.sqlite itself.
fs::path single_serato51_library(const fs::path& dir) {
    const fs::path master = dir / "_Serato_" / "master.sqlite";
    // One file cannot hold id 1 twice, so the drive's song and crate are added as number 3. The
    // location stays 2, and all that a user sees of the song is unchanged.
    std::vector<Song> songs = ROOT_SONGS;
    songs.push_back({3, 2, "Noor", "Ritual", 320, "10A"});
    std::vector<CrateRows> crates = ROOT_CRATES;
    crates.push_back({3, "Peak Time", std::nullopt, {3}});
    serato51_assets(master, true, songs, crates);
    // The drives' databases only need to exist for their locations to count as attached.
    const fs::path root = dir / "_Serato_" / "root.sqlite";
    const fs::path drive = dir / "usb" / "_Serato_" / "Library" / "location.sqlite";
    fs::create_directories(drive.parent_path());
    // Writing an empty string still creates the file, with a length of 0.
    std::ofstream(root) << "";
    std::ofstream(drive) << "";
    // Comes after serato51_assets, which has already made the folder and the file.
    serato51_master(master, {{1, root.string()}, {2, drive.string()}});
    return master;
}

// What a DJ sees of a library: each track's values and crates, each crate's tracks by title.
std::string contents(const library::BridgedLibrary& lib) {
    // A sorted set makes the text independent of the order in which databases are read. Ids are
    // left out because the two layouts number the drive's song differently, 1 and 3.
    std::set<std::string> lines;
    for (const auto& t : lib.all_tracks()) {
        // A missing duration shows as -1s, so it cannot be mistaken for a real length.
        std::string line = t->artist + " - " + t->title + " " +
                           std::to_string(t->duration_s.value_or(-1)) + "s " + t->camelot +
                           " plays=" + std::to_string(t->play_count);
        for (const auto& c : t->crates) line += " [" + c + "]";
        lines.insert(line);
    }
    for (const auto& c : lib.all_crates()) {
        // Titles are sorted as well, so "Drift Tide" is expected although the crate lists Tide
        // first. This comparison does not cover the order within a crate.
        std::set<std::string> titles;
        for (const auto& id : c.track_ids)
            if (auto t = lib.find(id)) titles.insert(t->title);
        std::string line = "crate " + c.full_name + ":";
        for (const auto& t : titles) line += " " + t;
        lines.insert(line);
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(SeratoLocations, Serato51TablesSplitByLocationReadAsTheSingleFileDoes) {
    TempDir single_dir;
    const std::string expected =
        contents(build(single_serato51_library(single_dir.path()).string()));
    // The single file's result is pinned to literal text first. Otherwise the comparison below
    // would also pass if both layouts were read wrongly in the same way. The folder "Sets" has no
    // line of its own, and Peak Time appears as a crate but not in the crate list of its track.
    EXPECT_EQ(expected,
              "Kiro - Tide 300s 8A plays=1 [Sets > [2024-03-15] Club Night]\n"
              "Luma - Drift 280s 9A plays=0 [Sets > [2024-03-15] Club Night]\n"
              "Noor - Ritual 320s 10A plays=1\n"
              "crate Peak Time: Ritual\n"
              "crate Sets > [2024-03-15] Club Night: Drift Tide\n");
    // Both shapes of space_asset must give the same text, including the one whose entries carry a
    // space_asset_id with no id column to match.
    for (bool space_asset_id : {true, false}) {
        SCOPED_TRACE(space_asset_id ? "space_asset.id" : "no space_asset.id");
        TempDir dir;
        const fs::path master = split_serato51_library(dir.path(), space_asset_id);
        EXPECT_EQ(contents(build(master.string())), expected);
    }
}

TEST(SeratoLocations, Serato51TablesLoadInTheLibraryCommandAndTheService) {
    TempDir dir;
    // Uses the shape without space_asset.id, so both programs have to cope with the leaner table.
    const fs::path master = split_serato51_library(dir.path(), false);
    auto r = run_program({TAVELO_LIBRARY_BIN, "--path", master.string()}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Drift is the one track never played, and 1 of 3 is 33%. The line break in front makes sure
    // that the summary starts its own line.
    EXPECT_NE(r.out.find("\n3 tracks, 1 never played (33%), 1 crates\n"), std::string::npos)
        << r.out;

    const int port = free_port();
    ServiceProcess svc(
        TAVELO_SERVER_BIN,
        {"--port", std::to_string(port), "--library-kind", "serato", master.string()}, dir.path(),
        dir.path() / "server.log");
    std::string status;
    svc.wait_for([&] { return !(status = http_get(port, "/api/status")).empty(); },
                 std::chrono::seconds(90));
    const std::string found = http_get(port, "/api/search?q=ritual");
    svc.stop();
    ASSERT_FALSE(status.empty()) << "the service did not answer:\n" << svc.log();
    EXPECT_NE(status.find("\"tracks\":3"), std::string::npos) << status;
    EXPECT_NE(found.find("Noor"), std::string::npos) << found;
}

// master.sqlite opens; a location database that is damaged or lacks a column the reader needs
// is named in the failure, which is not taken for master.sqlite failing to open.
TEST(SeratoLocations, ALocationDatabaseThatCannotBeReadIsNamed) {
    // One way to spoil the drive's database. An empty sql means that the file is overwritten with
    // bytes that are no database.
    struct Case {
        const char* what;
        std::string sql;  // run on the drive's database
    };
    // The first case leaves a valid database whose space_asset lacks a column, so it can be opened
    // and fails only when queried. The second fails as a database file.
    const std::vector<Case> cases = {
        {"no asset_id in space_asset",
         "DROP TABLE space_asset; CREATE TABLE space_asset (id INTEGER PRIMARY KEY, space_id "
         "INTEGER)"},
        {"not a database", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new library for each case, so the damage of one does not reach the next.
        TempDir dir;
        const fs::path master = split_serato51_library(dir.path(), true);
        const fs::path drive = dir.path() / "usb" / "_Serato_" / "Library" / "location.sqlite";
        // In either branch the stream or connection is a temporary that closes at the end of its
        // statement, so the damage is on disk before build opens the file.
        if (c.sql.empty())
            std::ofstream(drive, std::ios::trunc) << std::string(4096, 'x');
        else
            core::Db(drive.string(), core::Db::Mode::ReadWriteCreate).exec(c.sql);
        ::testing::internal::CaptureStderr();
        try {
            build(master.string());
            // Reached only if build returns, which means that the damaged database was accepted.
            // An exception of another type is not caught here and fails the test too.
            ADD_FAILURE() << "read";
        } catch (const SeratoError& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // message begins with this text. What follows the colon is left open, because it
            // differs from case to case.
            EXPECT_EQ(
                what.rfind("Could not read the Serato location database " + drive.string() + ": ",
                           0),
                0u)
                << what;
        }
        // Fetching the text also ends the capture. That has to happen on each pass, as googletest
        // allows only one capture of stderr at a time.
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("immutable"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavelo::serato
