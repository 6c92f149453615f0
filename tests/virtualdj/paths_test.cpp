#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "sources/virtualdj/virtualdj_paths.h"

namespace fs = std::filesystem;
using namespace tavelo::virtualdj;
using tavelo::fixtures::TempDir;

namespace {

void touch(const fs::path& p) { tavelo::core::write_file_atomic(p, "<x/>"); }

}  // namespace

TEST(VirtualDJPaths, StoredPathKinds) {
    struct Case {
        std::string stored;
        bool file;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"E:\\Music\\A.mp3", true, "music/a.mp3"},
        {"/Volumes/STICK/Music/a.mp3", true, "music/a.mp3"},
        {"e:/Music/Sub/B.MP3", true, "music/sub/b.mp3"},
        {"/Users/dj/Music/C.mp3", true, "users/dj/music/c.mp3"},
        {"/Volumes/STICK", true, "volumes/stick"},  // no path below the volume
        {"\\\\server\\share\\D.mp3", true, "server/share/d.mp3"},
        {"C:\\Müsik\\Ärger.mp3", true, "müsik/ärger.mp3"},
        {"td123456", false, "td123456"},
        {"netsearch://dz12345", false, "netsearch://dz12345"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(is_file_path(c.stored), c.file);
        EXPECT_EQ(path_key(c.stored), c.key);
    }
    // The same file on a Windows drive letter and a Mac volume has one id.
    EXPECT_EQ(local_id("E:\\Music\\A.mp3"), local_id("/Volumes/STICK/Music/a.mp3"));
    EXPECT_EQ(local_id("E:\\Music\\A.mp3"), local_id("F:/music/a.mp3"));
    EXPECT_NE(local_id("E:\\Music\\A.mp3"), local_id("E:\\Music\\B.mp3"));
    // sha1sum of "music/a.mp3", first 16 hex digits.
    EXPECT_EQ(local_id("E:\\Music\\A.mp3"), "09b5796ffc3409e3");
}

TEST(VirtualDJPaths, DrivesAreFoundAndPathsReRootedOnTheirMountPointNow) {
    TempDir dir;
    Places places{dir / "home", {dir / "Volumes"}};
    const fs::path stick = dir / "Volumes" / "STICK";
    touch(stick / "VirtualDJ" / "database.xml");
    touch(dir / "Volumes" / "OTHER" / "Music" / "x.mp3");  // a drive without a database
    touch(dir / "elsewhere" / "VirtualDJ" / "database.xml");
    touch(stick / "Backup" / "database.xml");

    EXPECT_EQ(drive_roots(places), (std::vector<fs::path>{dir / "Volumes" / "OTHER", stick}));
    ASSERT_EQ(drive_of(stick / "VirtualDJ" / "database.xml", places), stick);
    EXPECT_EQ(drive_of(stick / "virtualdj" / "database.xml", places), stick);  // any case
    EXPECT_FALSE(drive_of(dir / "elsewhere" / "VirtualDJ" / "database.xml", places));
    EXPECT_FALSE(drive_of(stick / "Backup" / "database.xml", places));

    // Written under Windows as E:, mounted here under Volumes/STICK.
    auto map = path_mapper(stick / "VirtualDJ" / "database.xml", places);
    EXPECT_EQ(map("E:\\Music\\Sub\\\\a.mp3"), (stick / "Music" / "Sub" / "a.mp3").string());
    EXPECT_EQ(map("/Users/dj/b.mp3"), "/Users/dj/b.mp3");
    EXPECT_EQ(map("netsearch://x"), "netsearch://x");
    // A database that is not at a drive's root leaves paths as stored.
    auto same = path_mapper(dir / "elsewhere" / "VirtualDJ" / "database.xml", places);
    EXPECT_EQ(same("E:\\Music\\a.mp3"), "E:\\Music\\a.mp3");
}

TEST(VirtualDJPaths, HomeFolderAndDiscovery) {
    TempDir dir;
    Places places{dir / "user", {dir / "Volumes"}};
    EXPECT_FALSE(home_folder(places));
    EXPECT_TRUE(discover(std::nullopt, places).databases.empty());

    // The later candidate has a database, the earlier only settings: the earlier one wins.
    const auto candidates = home_candidates(places);
    ASSERT_EQ(candidates.size(), 2u);
    touch(candidates[1] / "database.xml");
    EXPECT_EQ(home_folder(places), candidates[1]);
    touch(candidates[0] / "settings.xml");
    EXPECT_EQ(home_folder(places), candidates[0]);
    EXPECT_TRUE(discover(std::nullopt, places).databases.empty());

    touch(candidates[0] / "database.xml");
    touch(dir / "Volumes" / "STICK" / "VirtualDJ" / "database.xml");
    // The same database reached through a second mount point is listed once.
    fs::create_directory_symlink(dir / "Volumes" / "STICK", dir / "Volumes" / "ZZ-LINK");
    auto found = discover(std::nullopt, places);
    EXPECT_EQ(found.home, candidates[0]);
    EXPECT_EQ(found.databases,
              (std::vector<fs::path>{candidates[0] / "database.xml",
                                     dir / "Volumes" / "STICK" / "VirtualDJ" / "database.xml"}));

    // Overrides: a file is the one database, a folder is the home folder, nothing is nothing.
    auto file = discover((candidates[1] / "database.xml").string(), places);
    EXPECT_EQ(file.home, candidates[0]);
    EXPECT_EQ(file.databases, std::vector<fs::path>{candidates[1] / "database.xml"});
    auto folder = discover(candidates[1].string(), places);
    EXPECT_EQ(folder.home, candidates[1]);
    EXPECT_EQ(folder.databases.front(), candidates[1] / "database.xml");
    auto none = discover((dir / "nothing").string(), places);
    EXPECT_FALSE(none.home);
    EXPECT_TRUE(none.databases.empty());
}
