// A library kept per location: master.sqlite holds only history and the connection table, and
// the assets and crates live in root.sqlite beside it and in each drive's location.sqlite.
#include <gtest/gtest.h>

#include <chrono>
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
    fs::create_directories(path.parent_path());
    core::Db db(path.string(), core::Db::Mode::ReadWriteCreate);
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
        ++n;
        auto a = db.prepare(
            "INSERT INTO asset (id, portable_id, file_size, artist, name, genre, key, bpm, "
            "length_sec) VALUES (?, ?, 1000, ?, ?, 'House', '8A', 124, 300)");
        a.bind(1, n).bind(2, "Music/" + title + ".mp3").bind(3, artist).bind(4, title).step();
        auto sa = db.prepare("INSERT INTO space_asset (id, space_id, asset_id) VALUES (?, 1, ?)");
        sa.bind(1, 100 + n).bind(2, n).step();
        auto e = db.prepare(
            through_space_asset
                ? "INSERT INTO container_asset (container_id, space_asset_id, list_order) "
                  "VALUES (2, ?, ?)"
                : "INSERT INTO container_asset (container_id, asset_id, list_order) VALUES (2, ?, "
                  "?)");
        e.bind(1, through_space_asset ? 100 + n : n).bind(2, n).step();
    }
}

struct Layout {
    fs::path master, root, drive, missing;
};

Layout per_location_library(const fs::path& dir) {
    Layout l;
    l.master = dir / "_Serato_" / "master.sqlite";
    l.root = dir / "_Serato_" / "root.sqlite";
    l.drive = dir / "usb" / "_Serato_" / "Library" / "location.sqlite";
    l.missing = dir / "gone" / "_Serato_" / "Library" / "location.sqlite";
    location_db(l.root, true, {{"Kiro", "Tide"}, {"Luma", "Drift"}}, "Warmup");
    location_db(l.drive, false, {{"Noor", "Ritual"}}, "Peak Time");
    core::Db m(l.master.string(), core::Db::Mode::ReadWriteCreate);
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
    add.reset();
    add.bind(1, 2).bind(2, "file://" + l.drive.string()).step();
    add.reset();
    add.bind(1, 3).bind(2, l.missing.string()).step();
    return l;
}

TEST(SeratoLocations, TracksAndCratesComeFromTheLocationDatabasesThatExist) {
    TempDir dir;
    const Layout l = per_location_library(dir.path());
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
    EXPECT_EQ(plays, 2);
    // Ids stay unique although both databases number their assets from 1.
    std::set<std::string> ids;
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
    EXPECT_EQ(file_digest(l.master) + file_digest(l.root) + file_digest(l.drive), digests);
}

TEST(SeratoLocations, TheLibraryCommandReadsThem) {
    TempDir dir;
    const Layout l = per_location_library(dir.path());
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
    svc.wait_for([&] { return !(status = http_get(port, "/api/status")).empty(); },
                 std::chrono::seconds(90));
    const std::string found = http_get(port, "/api/search?q=ritual");
    svc.stop();
    const std::string output = svc.log();
    ASSERT_FALSE(status.empty()) << "the service did not answer:\n" << output;
    EXPECT_NE(status.find("\"tracks\":3"), std::string::npos) << status;
    EXPECT_NE(status.find("\"curated_crates\":"), std::string::npos) << status;
    EXPECT_NE(found.find("Noor"), std::string::npos) << found;  // from the drive's database
}

}  // namespace
}  // namespace tavelo::serato
