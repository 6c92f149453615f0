// The Engine DJ bridge: the desktop library and the unit cache as common libraries.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine_dj_support.h"
#include "fixtures/testdata.h"
#include "library/normalize.h"
#include "library/now_playing.h"
#include "sources/engine_dj/enginedj_bridge.h"

namespace tavelo::engine_dj {
namespace {

namespace fs = std::filesystem;
using fixtures::EngineHistoryFixture;
using fixtures::EngineLibraryFixture;
using testing::desktop_library;
using testing::GIG;
using testing::schema_sql;
using testing::TempHome;
using testing::touch;
using testing::unit_cache;

std::vector<std::string> ids_of(const std::vector<library::TrackPtr>& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks) out.push_back(t->id.text());
    return out;
}

std::vector<std::string> texts(const std::vector<library::TrackKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.text());
    return out;
}

// Finds streaming tracks as well as kept ones, and throws on an unknown id so that a test stops
// with the id in the message. The result is a reference into the library, so lib must outlive it.
const library::EngineTrack& track(const library::BridgedLibrary& lib, const std::string& id) {
    auto t = lib.find(library::TrackKey(id));
    if (!t) throw std::runtime_error("no track " + id);
    return *t;
}

// Enough files for the looks to run on several threads, over several folders, some of them
// missing: every missing file is counted once, every present one kept, in the database's order.
TEST(DesktopBuildFiles, ManyFilesInManyFoldersEachCheckedOnce) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const fs::path root = fs::weakly_canonical(home.path());
    const fs::path db_path = root / "Engine Library" / "Database2" / "m.db";
    fixtures::EngineLibraryFixture f(db_path, schema_sql("4.0.0"));
    // One transaction around all 9000 inserts; otherwise SQLite would commit each row on its own,
    // which is far slower.
    f.db().exec("BEGIN");
    std::vector<std::string> expected;
    for (int i = 0; i < 9000; ++i) {
        const std::string folder = "Music/" + std::to_string(i % 5);
        const std::string name = "t" + std::to_string(i) + ".mp3";
        // The folder is made for missing files too, so what is absent is the file and not its
        // folder. As 5 and 7 share no factor, each of the five folders gets both present and
        // missing files.
        fs::create_directories(root / folder);
        const bool missing = i % 7 == 3;
        if (!missing) std::ofstream(root / folder / name) << "x";
        const auto id = f.track({.artist = "A" + std::to_string(i),
                                 .title = "T" + std::to_string(i),
                                 .path = "../" + folder + "/" + name});
        // Ids are collected in insert order, so the comparison below also fails if threads hand
        // back their results out of order.
        if (!missing) expected.push_back("0:" + std::to_string(id));
    }
    f.db().exec("COMMIT");
    f.close();
    auto lib = build(
        {.db_path_override = (root / "Engine Library").string(), .unit_cache = home / "unit"});
    EXPECT_EQ(ids_of(lib->all_tracks()), expected);
    // One file in each run of seven is missing, the one with remainder 3. 9000 / 7 gives 1285 full
    // runs, and the 5 left over have remainders 0 to 4, which adds one more: 1286.
    EXPECT_EQ(lib->missing_tracks(), 9000 / 7 + (9000 % 7 > 3));
}

class DesktopBuild : public ::testing::TestWithParam<std::string> {};

TEST_P(DesktopBuild, TracksCratesPlayCountsAndStickHistory) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const fs::path folder = desktop_library(home.path(), GetParam());
    auto lib = build({.db_path_override = folder.string(), .unit_cache = home / "unit"});

    // Row 4 is the track whose file is gone and row 5 the stream, so the kept ids stop at 3. Rows
    // left out do not renumber the others.
    EXPECT_EQ(ids_of(lib->all_tracks()), (std::vector<std::string>{"0:1", "0:2", "0:3"}));
    EXPECT_EQ(ids_of(lib->streaming_tracks()), (std::vector<std::string>{"0:5"}));
    // Nothing in this library lies on an absent drive: the one offline track is the stream, while
    // the lost file counts as missing.
    EXPECT_EQ(lib->offline_tracks(), 1);
    EXPECT_EQ(lib->missing_tracks(), 1);
    const auto& tide = track(*lib, "0:1");
    EXPECT_EQ(tide.bpm, 124);
    EXPECT_EQ(tide.camelot, "10B");
    EXPECT_EQ(tide.duration_s, 240);
    // The row holds "../Music/tide.mp3", which is taken from the "Engine Library" folder and so
    // leads to Music beside it. The expected path is resolved as well, since the temporary folder
    // may itself be reached through a symlink.
    EXPECT_EQ(tide.file_path, (fs::weakly_canonical(home.path()) / "Music/tide.mp3").string());

    // List 1 has Tide at 1000 and 1100 with nothing between, which makes one play; list 2 has it
    // again at 5000, which makes the second.
    EXPECT_EQ(tide.play_count, 2) << "two plays in a row count once";
    EXPECT_EQ(track(*lib, "0:2").play_count, 1);
    EXPECT_EQ(track(*lib, "0:3").play_count, 0);
    EXPECT_EQ(track(*lib, "0:5").play_count, 1) << "streaming tracks count their plays too";

    // crates() holds the trusted lists and all_crates() adds the rest, so Deep House shows up in
    // the second alone.
    ASSERT_EQ(lib->crates().size(), 1u);
    const auto& gig = lib->crates()[0];
    EXPECT_EQ(gig.name, GIG);
    EXPECT_EQ(gig.full_name, std::string("Gigs/") + GIG);
    // The gig list was filled with Tide, Lost, Drift. The lost track drops out and the other two
    // keep their order.
    EXPECT_EQ(texts(gig.track_ids), (std::vector<std::string>{"0:1", "0:2"}));
    ASSERT_EQ(lib->all_crates().size(), 2u) << "lists without a kept track are no crates";
    EXPECT_EQ(lib->all_crates()[1].name, "Deep House");
    EXPECT_EQ(tide.crates, (std::vector<std::string>{gig.full_name}));
    EXPECT_TRUE(track(*lib, "0:3").crates.empty()) << "only trusted crates are named on tracks";
    // The never played track is Ritual, 1 of 3. The stream is in neither number, although its own
    // play was counted above.
    EXPECT_EQ(lib->report(),
              "3 tracks, 1 never played (33%), 1 crates\n"
              "  (1 listed by your DJ software but not on the drive any more -- moved or deleted "
              "since)");

    ASSERT_TRUE(lib->stick_history);
    EXPECT_EQ(lib->stick_history->origin, "engine");
    // One entry for each of the three history lists, each a JSON text of its own.
    ASSERT_EQ(lib->stick_history->lists.size(), 3u);
    auto first = nlohmann::json::parse(lib->stick_history->lists[0]);
    EXPECT_EQ(first["label"], DESKTOP_LABEL);
    EXPECT_EQ(first["name"], "1");
    EXPECT_EQ(first["tz"], "Europe/Berlin");
    // The history keeps both Tide plays in a row; folding them into one is done for the play count
    // alone.
    ASSERT_EQ(first["plays"].size(), 3u);
    // A play is identified by artist, title and length, not by a database row, so the same track
    // gets the same id whichever library it came from.
    EXPECT_EQ(first["plays"][0]["track_id"], library::make_track_id("Kiro", "Tide", 240));
    EXPECT_EQ(first["plays"][0]["at"], 1000.0);
    EXPECT_EQ(first["plays"][2]["title"], "Drift");

    // Single plays, not lists: 3 from list 1 and 1 each from lists 2 and 3.
    EXPECT_EQ(history_for(folder.string(), home / "unit").size(), 5u);
}

// Without the test data there are no schemas, and no instances.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DesktopBuild);
INSTANTIATE_TEST_SUITE_P(Engine, DesktopBuild, ::testing::ValuesIn(testing::schema_versions()),
                         [](const auto& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "desktop-4.0.0" becomes "vdesktop_4_0_0".
                             std::string name = "v" + info.param;
                             for (auto& c : name)
                                 if (c == '.' || c == '-') c = '_';
                             return name;
                         });

TEST(DesktopBuild, TheAttachedDriveCheck) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    // The override here is the database file itself; the test above passes the library folder, and
    // both are accepted.
    const fs::path m_db = home / LIBRARY_FOLDER_NAME / DATABASE_FOLDER_NAME / LIBRARY_DB_NAME;
    EngineLibraryFixture f(m_db, schema_sql("4.0.0"));
    touch(home / "here.mp3");
    f.track({.title = "Here", .length = 200, .path = "../here.mp3"});
    // An absolute path on a volume that is not mounted. Such a track is counted as offline, not as
    // missing, because its file may well exist on the absent drive.
    f.track({.title = "Away", .length = 200, .path = "/Volumes/GONE/away.mp3"});
    f.close();
    auto lib = build({.db_path_override = m_db.string(), .unit_cache = home / "unit"});
    EXPECT_EQ(ids_of(lib->all_tracks()), (std::vector<std::string>{"0:1"}));
    EXPECT_EQ(lib->offline_tracks(), 1);
    EXPECT_EQ(lib->missing_tracks(), 0);

    // With connected_only off, the track on the absent volume is kept beside the one that is here.
    auto all = build(
        {.db_path_override = m_db.string(), .unit_cache = home / "unit", .connected_only = false});
    EXPECT_EQ(all->all_tracks().size(), 2u);
    EXPECT_EQ(all->stick_history, std::nullopt) << "no hm.db, no history";

    core::Db db(m_db.string(), core::Db::Mode::ReadWriteCreate);
    // Leaves a library with no track on an attached drive. The check would then empty the whole
    // library, so build keeps the tracks and counts none as offline.
    db.exec("DELETE FROM Track WHERE title = 'Here'");
    db.close();
    auto away = build({.db_path_override = m_db.string(), .unit_cache = home / "unit"});
    EXPECT_EQ(away->all_tracks().size(), 1u) << "no drive attached: every track stays";
    EXPECT_EQ(away->offline_tracks(), 0);
}

TEST(DesktopBuild, WhereNoLibraryIs) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    // With no override and nothing under HOME, the result is an empty library and no error. A path
    // that was asked for by name must exist, as the next step shows.
    auto empty = build({.unit_cache = home / "unit"});
    EXPECT_TRUE(empty->all_tracks().empty());
    EXPECT_EQ(empty->report(), "0 tracks, 0 never played (0%), 0 crates");
    EXPECT_TRUE(history_for(std::nullopt, home / "unit").empty());

    const std::string nowhere = (home / "nowhere").string();
    try {
        build({.db_path_override = nowhere, .unit_cache = home / "unit"});
        ADD_FAILURE() << "an override that leads nowhere must fail";
    } catch (const library::NotFound& e) {
        EXPECT_EQ(std::string(e.what()), "No Engine DJ library found at " + nowhere);
    }
    // A folder without a database is no source, so the cache counts as empty. Because the override
    // is the unit cache itself, the error is the cache's own message and not the "No Engine DJ
    // library found" one.
    fs::create_directories(home / "unit" / "no database here");
    try {
        build({.db_path_override = (home / "unit").string(), .unit_cache = home / "unit"});
        ADD_FAILURE() << "an empty unit cache must fail";
    } catch (const library::NotFound& e) {
        EXPECT_EQ(std::string(e.what()), EMPTY_UNIT_CACHE_MESSAGE);
    }

    // The desktop library in the Music folder, found without an override.
    desktop_library(home / "Music", "2.0.0");
    EXPECT_EQ(build({.unit_cache = home / "unit"})->all_tracks().size(), 3u);
}

TEST(UnitBuild, SourcesAreNumberedFromZeroInFolderOrder) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const fs::path cache = unit_cache(home / ".tavelo");
    // Neither a folder without a database nor a loose file may take a number, or the ids of the
    // drives after it would shift.
    fs::create_directories(cache / "empty drive");
    std::ofstream(cache / "stray.txt") << "not a drive";

    // "(" sorts before "M", so the SD card is source 0 although the fixture writes the stick
    // first.
    EXPECT_EQ(unit_sources(cache),
              (std::vector<fs::path>{cache / "(SD)", cache / "MY STICK (USB 1)"}));
    // The override reaches the cache by a detour and must still be recognised as the unit cache.
    // Otherwise the tracks would go through the file check and be dropped, as none of their files
    // exist here.
    auto lib = build({.db_path_override = (cache / ".." / "unit").string(), .unit_cache = cache});
    EXPECT_EQ(ids_of(lib->all_tracks()), (std::vector<std::string>{"0:6", "0:7", "1:6", "1:7"}))
        << "the unit's drives are not checked on this computer";
    EXPECT_EQ(lib->offline_tracks(), 0);
    // Both drives have a row 7 and the fixture uses the drive's name as artist, so this shows that
    // each id leads to its own drive.
    EXPECT_EQ(track(*lib, "0:7").artist, "(SD)");
    EXPECT_EQ(track(*lib, "1:7").artist, "MY STICK (USB 1)");
    EXPECT_EQ(track(*lib, "1:7").play_count, 1);
    // Both drives have a list of the same name. They stay two crates, each with the track of its
    // own source.
    ASSERT_EQ(lib->crates().size(), 2u);
    EXPECT_EQ(texts(lib->crates()[0].track_ids), (std::vector<std::string>{"0:7"}));
    EXPECT_EQ(texts(lib->crates()[1].track_ids), (std::vector<std::string>{"1:7"}));

    ASSERT_TRUE(lib->stick_history);
    // Both lists come from the stick's history database. The first is labelled from the drive's
    // folder with "(USB 1)" cut off, the second with the drive name stored in its own list row.
    ASSERT_EQ(lib->stick_history->lists.size(), 2u);
    auto mine = nlohmann::json::parse(lib->stick_history->lists[0]);
    EXPECT_EQ(mine["label"], "MY STICK");
    EXPECT_EQ(mine["plays"].size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lib->stick_history->lists[1])["label"], "Other drive");

    // Two plays from the first list and one from the second; the SD card has no history database
    // and adds nothing.
    EXPECT_EQ(history_for(cache.string(), cache).size(), 3u);
}

TEST(UnitBuild, IsUnitCacheComparesResolvedPaths) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const fs::path cache = unit_cache(home / ".tavelo");
    // The link, the trailing slash and the plain path all resolve to one folder. A drive inside
    // the cache resolves to a deeper one and is therefore not the cache.
    fs::create_symlink(cache, home / "link");
    EXPECT_TRUE(is_unit_cache(cache.string(), cache));
    EXPECT_TRUE(is_unit_cache((cache / "").string(), cache));
    EXPECT_TRUE(is_unit_cache((home / "link").string(), cache));
    EXPECT_FALSE(is_unit_cache((cache / "(SD)").string(), cache));
    EXPECT_FALSE(is_unit_cache("", cache));
}

TEST(UnitBuild, SignatureFollowsWhatTheCacheHolds) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const fs::path cache = unit_cache(home / ".tavelo");
    const Signature before = signature(cache);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].folder, "(SD)");
    EXPECT_EQ(before[0].uuid, "43b432fc-8c09-40cd-8ef4-9fcb9a853f84");
    // The fixture gives each drive rows 6 and 7, hence a count of 2 and a highest id of 7.
    EXPECT_EQ(before[0].track_count, 2);
    EXPECT_EQ(before[0].max_track_id, 7);
    // Reading twice without a change must give equal signatures, or an unchanged cache would look
    // new each time.
    EXPECT_EQ(signature(cache), before);

    {
        core::Db db((cache / "(SD)" / LIBRARY_DB_NAME).string(), core::Db::Mode::ReadWriteCreate);
        db.exec("INSERT INTO Track (id, title) VALUES (8, 'Eight')");
    }
    // The new row moves both numbers for "(SD)": the count goes from 2 to 3 and the highest id
    // from 7 to 8.
    const Signature after = signature(cache);
    EXPECT_NE(after, before);
    EXPECT_EQ(after[0].max_track_id, 8);

    fs::create_directories(cache / "broken");
    // A file by the right name that SQLite cannot read. The drive keeps its place in the
    // signature, with -1 for both numbers, and the other drives are still read.
    std::ofstream(cache / "broken" / LIBRARY_DB_NAME) << "this is not a database at all, sorry";
    const Signature broken = signature(cache);
    ASSERT_EQ(broken.size(), 3u);
    EXPECT_EQ(broken[0], (SourceSignature{"(SD)", after[0].uuid, 3, 8}));
    // Index 2, because lower case "b" sorts after the capital "M" of MY STICK.
    EXPECT_EQ(broken[2], (SourceSignature{"broken", "", -1, -1}));
    // A cache folder that does not exist gives an empty signature and does not throw.
    EXPECT_TRUE(signature(home / "no such folder").empty());
}

TEST(StickLabel, DriveSuffixesAreDropped) {
    struct Case {
        std::string folder;
        bool from_unit;
        std::string expected;
    };
    // A suffix is cut when it stands at the very end, starts with capital USB or SD and has no
    // brackets inside; spaces before it go too. "(SD)" alone leaves nothing, so the fallback label
    // is used. Outside the unit cache the folder name plays no part.
    for (const auto& c : std::vector<Case>{{"MY STICK (USB 1)", true, "MY STICK"},
                                           {"(SD)", true, UNIT_FALLBACK_LABEL},
                                           {"Gigs  (SD card)", true, "Gigs"},
                                           {"Gigs (USB 1) old", true, "Gigs (USB 1) old"},
                                           {"Gigs (usb 1)", true, "Gigs (usb 1)"},
                                           {"Gigs (USB (1))", true, "Gigs (USB (1))"},
                                           {"MY STICK (USB 1)", false, DESKTOP_LABEL}})
        EXPECT_EQ(stick_label("/cache/" + c.folder + "/m.db", c.from_unit), c.expected) << c.folder;
}

TEST(StickHistory, ShortPlaysAreLeftOutAndEmptyListsDisappear) {
    auto play = [](std::string list, double start, std::optional<double> end) {
        EngineHistoryEntry e;
        e.session_id = std::move(list);
        e.title = "T" + std::to_string(static_cast<int>(start));
        e.start_time = start;
        e.end_time = end;
        e.timezone = "tz" + e.session_id;
        return e;
    };
    EXPECT_EQ(stick_history({}), std::nullopt);
    // Plays of 30 and 44 seconds are both too short, and a history with nothing left is nullopt,
    // not an empty set of lists.
    EXPECT_EQ(stick_history({{"A", play("1", 0, 30)}, {"A", play("1", 30, 74)}}), std::nullopt);

    // Label and list id together make a list, so "1" of A and "1" of B stay apart, and the play at
    // 200 joins A's first list although others came between. From 30 to 75 is 45 seconds, just
    // long enough. A play without an end is kept.
    auto h = stick_history({{"A", play("1", 0, 30)},
                            {"A", play("1", 30, 75)},
                            {"B", play("1", 75, std::nullopt)},
                            {"A", play("2", 100, 120)},
                            {"A", play("1", 200, std::nullopt)}});
    ASSERT_TRUE(h);
    ASSERT_EQ(h->lists.size(), 2u) << "set 2 of A had only a short play";
    auto a = nlohmann::json::parse(h->lists[0]);
    EXPECT_EQ(a["label"], "A");
    EXPECT_EQ(a["name"], "1");
    EXPECT_EQ(a["tz"], "tz1");
    ASSERT_EQ(a["plays"].size(), 2u);
    EXPECT_EQ(a["plays"][0]["at"], 30.0);
    EXPECT_EQ(a["plays"][1]["at"], 200.0);
    EXPECT_EQ(nlohmann::json::parse(h->lists[1])["label"], "B");
}

}  // namespace
}  // namespace tavelo::engine_dj
