// Tracks, playlists, song history and discovery, read from our own encrypted databases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "fixtures/rekordbox_fixture.h"
#include "library/normalize.h"
#include "sources/rekordbox/rekordbox_adapter.h"

namespace tavelo::rekordbox {
namespace {

using fixtures::RbTrack;
using fixtures::REKORDBOX_TEST_KEY;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// Each test fills the writer with rows and then calls open(), which writes them to an encrypted
// file and opens it with the same test key. Rows added after open() are not in the database it
// returned. The folder is declared before the writer because the writer's path is built from it,
// and so it also outlives the writer.
class Adapter : public ::testing::Test {
  protected:
    fixtures::TempDir dir;
    fixtures::RekordboxWriter w{dir / "master.db"};

    std::unique_ptr<MasterDb> open() {
        w.write();
        return std::make_unique<MasterDb>(w.path(), REKORDBOX_TEST_KEY);
    }
};

TEST_F(Adapter, ContentRowsBecomeTracksAndUnplayableOnesAreLeftOut) {
    w.track({.id = "1",
             .title = "Full",
             .artist = "Art",
             .genre = "House",
             .key = "Am",
             .length = 200,
             .folder_path = "D:/Music/full.mp3",
             .bpm = 12800,
             .play_count = 7});
    // A stored tempo of 0 means no tempo: the track is kept and its bpm is empty, just as for the
    // null in the next row.
    w.track({.id = "2", .title = "No tempo", .bpm = 0});
    w.track({.id = "3", .title = "Null tempo and plays", .bpm = std::nullopt});
    // 59 and 60 seconds sit on both sides of the shortest length that is accepted, so a change of
    // the comparison shows up here.
    w.track({.id = "4", .title = "Short", .length = 59});
    w.track({.id = "5", .title = "Exactly a minute", .length = 60});
    w.track({.id = "6", .title = std::nullopt});
    w.track({.id = "7", .title = ""});
    w.track({.id = "8", .title = "No length", .length = std::nullopt});
    w.track({.id = "9", .title = "No path", .folder_path = std::nullopt});
    w.track({.id = "10",
             .title = "Streamed",
             .folder_path = "tidal:tracks:1",
             .ext_info = R"({"StreamingInfo":{"service":"tidal"}})"});
    // The text null is valid JSON but no object, so reading StreamingInfo from it has to give "not
    // streaming" instead of an error.
    w.track({.id = "11", .title = "Null ext info", .ext_info = "null"});
    auto db = open();

    auto tracks = iter_tracks(*db);
    std::vector<std::string> ids;
    for (const auto& t : tracks) ids.push_back(t.id);
    // Of eleven rows five are left: 4 is too short, 6 and 7 have no title, 8 no length, 9 no path
    // and 10 is streamed. The indexes below count in this list, so tracks[2] is row 3 and
    // tracks[4] is row 11.
    EXPECT_THAT(ids, ElementsAre("1", "2", "3", "5", "11"));
    const auto& full = tracks[0];
    EXPECT_EQ(full.title, "Full");
    EXPECT_EQ(full.artist, "Art");
    EXPECT_EQ(full.genre, "House");
    EXPECT_EQ(full.camelot_key, library::normalize_key("Am"));
    // Tempo is stored in hundredths: 12800 / 100 = 128.0.
    EXPECT_EQ(full.bpm, 128.0);
    EXPECT_EQ(full.duration, 200.0);
    EXPECT_EQ(full.file_path, "D:/Music/full.mp3");
    EXPECT_EQ(full.play_count, 7);
    EXPECT_EQ(full.display(), "Art - Full");
    EXPECT_EQ(tracks[1].bpm, std::nullopt);
    EXPECT_EQ(tracks[2].bpm, std::nullopt);
    EXPECT_EQ(tracks[2].play_count, 0);
    EXPECT_EQ(tracks[2].camelot_key, std::nullopt);
    EXPECT_FALSE(tracks[4].is_streaming);

    // The flag lets row 10 in and changes nothing else; it takes its place between 5 and 11, at
    // index 4.
    auto with_streaming = iter_tracks(*db, true);
    ASSERT_EQ(with_streaming.size(), 6u);
    EXPECT_EQ(with_streaming[4].id, "10");
    EXPECT_TRUE(with_streaming[4].is_streaming);
}

TEST_F(Adapter, TrackByIdFindsStreamingTracksAndRefusesWhatIsNoNumber) {
    // The StreamingInfo object is empty here: its presence marks the track as streamed, whatever
    // it holds.
    w.track({.id = "42", .title = "Streamed", .ext_info = "{\"StreamingInfo\":{}}"});
    w.track({.id = "43", .title = "Short", .length = 20});
    auto db = open();
    ASSERT_TRUE(track_by_id(*db, "42"));
    EXPECT_TRUE(track_by_id(*db, "42")->is_streaming);
    // Ids are compared as numbers, so a leading zero does not matter, and the track carries the
    // stored form of its id.
    EXPECT_EQ(track_by_id(*db, "042")->id, "42");
    // 43 exists but is too short to play and 44 does not exist. The rest are not whole numbers:
    // "4x2" must not be read as 4, nor "42.0" as 42.
    for (const char* id : {"43", "44", "4x2", "", "42.0", "abc"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(track_by_id(*db, id), std::nullopt);
    }
}

TEST_F(Adapter, PlaylistsGetFullNamesAndSmartListsAreNeverTrusted) {
    for (int i = 1; i <= 3; ++i)
        w.track({.id = std::to_string(i), .title = "T" + std::to_string(i)});
    w.playlist("10", "Gigs", "root", FOLDER_ATTRIBUTE);
    w.playlist("11", "2024", "10", FOLDER_ATTRIBUTE);
    w.playlist("12", "May", "11", FOLDER_ATTRIBUTE);
    w.playlist("13", "Club Night [2024-05-01]", "12");
    w.playlist("20", "Loop A", "21");  // A's parent is B and B's parent is A
    w.playlist("21", "Loop B", "20");
    w.playlist("30", "SmartList [2024-06-01]", "root", 4);
    // Apart from its name, folder 32 is made like "Gigs", so the name is what marks the lists
    // below it as not curated.
    w.playlist("31", "Warmup [2024-06-02]", "32");  // parent is a smart-list folder
    w.playlist("32", "My smartlists", "root", FOLDER_ATTRIBUTE);
    w.playlist("40", "Orphan", "999");
    w.playlist("41", "Top level, parent 0", "0");
    w.playlist("42", "", "root");  // no name: left out
    // The last argument is the position in the list. The entries are written in reverse to show
    // that the position decides the order, not the order of writing.
    w.entry("13", "2", 2);
    w.entry("13", "1", 1);
    w.entry("13", "99", 3);  // not a playable track
    w.entry("30", "1", 1);
    w.entry("31", "3", 1);
    auto db = open();

    // The set holds the playable track ids. Entry 99 is not in it and is dropped from its list.
    auto crates = iter_crates(*db, {"1", "2", "3"});
    // The map points into crates, so crates must not be changed while the map is in use.
    std::map<std::string, const RekordboxCrate*> by_name;
    for (const auto& c : crates) by_name[c.name] = &c;
    ASSERT_EQ(crates.size(), 11u);
    EXPECT_FALSE(by_name.count(""));

    const auto& gig = *by_name.at("Club Night [2024-05-01]");
    EXPECT_EQ(gig.full_name, "Gigs > 2024 > May > Club Night [2024-05-01]");
    EXPECT_THAT(gig.track_ids, ElementsAre("1", "2"));
    EXPECT_EQ(gig.kind, "crate");
    EXPECT_TRUE(gig.is_curated());
    EXPECT_EQ(by_name.at("May")->kind, "folder");
    EXPECT_EQ(by_name.at("May")->full_name, "Gigs > 2024 > May");

    // The walk up the parents stops at a list it has already passed. From Loop A it goes to Loop
    // B, whose parent is Loop A again, so each name appears once and the walk ends.
    EXPECT_EQ(by_name.at("Loop A")->full_name, "Loop B > Loop A");
    EXPECT_EQ(by_name.at("Loop B")->full_name, "Loop A > Loop B");
    // A parent that does not exist ends the chain like the root does; the list is kept under its
    // own name.
    EXPECT_EQ(by_name.at("Orphan")->full_name, "Orphan");
    EXPECT_EQ(by_name.at("Top level, parent 0")->full_name, "Top level, parent 0");

    const auto& smart = *by_name.at("SmartList [2024-06-01]");
    // The date in the name still gives the dated-gig category. A caller that wants lists made by
    // hand has to ask is_curated() as well.
    EXPECT_EQ(smart.category(), library::CRATE_DATED_GIG);
    EXPECT_FALSE(smart.is_curated());
    const auto& under_smart = *by_name.at("Warmup [2024-06-02]");
    EXPECT_EQ(under_smart.full_name, "My smartlists > Warmup [2024-06-02]");
    EXPECT_FALSE(under_smart.is_curated());
}

TEST_F(Adapter, AParentChainLongerThanTheLimitIsCut) {
    w.playlist("1", "L1", "root");
    for (int i = 2; i <= 40; ++i)
        w.playlist(std::to_string(i), "L" + std::to_string(i), std::to_string(i - 1));
    auto db = open();
    // No track is playable here, yet the lists come back: an empty list is not left out.
    auto crates = iter_crates(*db, {});
    const auto& deepest = crates.back();
    EXPECT_EQ(deepest.name, "L40");
    std::string expected;
    // The walk starts at the list itself, so the names nearest to it survive and the top ones are
    // lost. A limit of 10 would leave L31 to L40.
    for (int i = 40 - MAX_PLAYLIST_DEPTH + 1; i <= 40; ++i)
        expected += (expected.empty() ? "" : " > ") + ("L" + std::to_string(i));
    EXPECT_EQ(deepest.full_name, expected);
}

TEST_F(Adapter, HistoryEntriesEndWhereTheNextRowOfTheirHistoryStarts) {
    w.track(
        {.id = "1", .title = "One", .artist = "A", .genre = "Techno", .key = "8A", .bpm = 13000});
    w.track({.id = "2", .title = "Two", .artist = "B", .bpm = 0});
    w.track({.id = "3", .title = "Short one", .length = 30});  // short tracks still count here
    w.track({.id = "4", .title = std::nullopt});
    // Written out of order; sessions "s1" and "s2".
    w.history("h3", "s2", "1", "2024-05-02 22:00:00.000 +00:00");
    w.history("h2", "s1", "2", "2024-05-01 21:05:30.500 +00:00");
    w.history("h1", "s1", "1", "2024-05-01 21:00:00.000 +00:00");
    w.history("h4", "s1", "3", "2024-05-01 21:09:00.000 +00:00");
    w.history("h5", "s1", "4", "2024-05-01 21:12:00.000 +00:00");   // content without title
    w.history("h6", "s1", "77", "2024-05-01 21:13:00.000 +00:00");  // no such content
    auto db = open();

    auto entries = history_entries(*db);
    // Six rows were written; h5 and h6 give no entry, as their content has no title or does not
    // exist.
    ASSERT_EQ(entries.size(), 4u);
    const double t0 = *parse_created_at("2024-05-01 21:00:00.000 +00:00");
    EXPECT_EQ(entries[0].title, "One");
    EXPECT_EQ(entries[0].track_id, "1");
    EXPECT_EQ(entries[0].session_id, library::TrackKey("s1"));
    EXPECT_EQ(entries[0].match_key, library::make_match_key("A", "One"));
    EXPECT_EQ(entries[0].genre, "Techno");
    EXPECT_EQ(entries[0].key, "8A");
    EXPECT_EQ(entries[0].bpm, 130.0);
    EXPECT_EQ(entries[0].start_time, t0);
    // The next row of s1 starts at 21:05:30.5, which is 5 * 60 + 30.5 = 330.5 seconds later. The
    // duration is whole seconds, so the half is dropped.
    EXPECT_EQ(entries[0].end_time, t0 + 330.5);
    EXPECT_EQ(entries[0].duration, 330);
    EXPECT_TRUE(entries[0].played);
    EXPECT_EQ(entries[0].deck, "");
    EXPECT_EQ(entries[1].title, "Two");
    EXPECT_EQ(entries[1].bpm, std::nullopt);
    EXPECT_EQ(entries[1].key, "");
    EXPECT_EQ(entries[2].title, "Short one");
    // Rows h5 and h6 start later in s1 but yield no entry, and they do not end this one either.
    // The start of s2 on the next day does not count, being another history.
    EXPECT_EQ(entries[2].end_time, std::nullopt);  // last of s1
    EXPECT_EQ(entries[2].duration, 0);
    EXPECT_EQ(entries[3].session_id, library::TrackKey("s2"));
    EXPECT_EQ(entries[3].end_time, std::nullopt);
    EXPECT_EQ(entries[3].duration, 0);
}

// Rows of tracks outside the given set are skipped without ending a run, unlike the stick history,
// where an unknown id breaks it.
TEST_F(Adapter, PlayCountsCountRunsOnceAndPassOverUnplayableTracks) {
    for (const char* id : {"1", "2", "3"}) w.track({.id = id, .title = std::string("T") + id});
    // In time order: 1 1 2 x 2 1 (3 is not playable) 1 ?
    const std::vector<std::pair<const char*, const char*>> plays = {
        {"1", "21:00"}, {"1", "21:01"}, {"2", "21:02"}, {"3", "21:03"},  {"2", "21:04"},
        {"1", "21:05"}, {"3", "21:06"}, {"1", "21:07"}, {"88", "21:08"},
    };
    int n = 0;
    for (const auto& [id, at] : plays) {
        ++n;
        // The session changes after the fourth play, in the middle of the run of track 2, to show
        // that a run goes on across sessions.
        w.history("h" + std::to_string(n), n > 4 ? "s2" : "s1", id,
                  std::string("2024-05-01 ") + at + ":00.000 +00:00");
    }
    auto db = open();
    auto counts = observed_play_counts(*db, {"1", "2"});
    // Without the skipped rows the order is 1 1 2 2 1 1, which makes three runs: two of track 1
    // and one of track 2.
    EXPECT_THAT(counts, UnorderedElementsAre(Pair("1", 2), Pair("2", 1)));
}

TEST(CreatedAt, ReadsRekordboxTimesAsUnixSeconds) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // A time without an offset is read as UTC. An offset is subtracted: 23:37:43.710 at +02:00 is
    // the same moment as 21:37:43.710 at +00:00. An impossible month, missing seconds or text
    // after the time give no value.
    const std::vector<Case> cases = {
        {"1970-01-01 00:00:00", 0.0},
        {"2022-04-09 21:37:43.710 +00:00", 1649540263.71},
        {"2022-04-09 23:37:43.710 +02:00", 1649540263.71},
        {"2022-04-09T21:37:43Z", 1649540263.0},
        {"2000-02-29 12:00:00", 951825600.0},
        {"2022-13-09 21:37:43", std::nullopt},
        {"yesterday", std::nullopt},
        {"2022-04-09 21:37", std::nullopt},
        {"2022-04-09 21:37:43 junk", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_created_at(c.text);
        // This has to be an ASSERT: it ends the test before an empty expected value could be
        // dereferenced below.
        ASSERT_EQ(got.has_value(), c.seconds.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.seconds, 1e-6);
        }
    }
}

TEST(Discovery, FindsTheDatabaseTheAgentsOptionsName) {
    fixtures::TempDir home;
    const fs::path pioneer = pioneer_app_dir(home.path());
    const fs::path options = pioneer / AGENT_OPTIONS;
    // The database lies outside the Pioneer folder, so it can be found through the options file
    // alone. Its content is no real database, as discovery looks at the path and does not open the
    // file.
    const fs::path db = home / "master.db";
    { std::ofstream(db) << "x"; }
    auto write_options = [&](const std::string& text) {
        fs::create_directories(options.parent_path());
        std::ofstream(options, std::ios::trunc) << text;
    };
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::optional<std::string> found;
    };
    const std::string good =
        R"({"options":[["show-sqlite",false],["db-path",")" + db.string() + R"("]]})";
    // The cases share one home folder and build on each other, so their order matters: the first
    // two need a home where no options file has been written yet.
    const std::vector<Case> cases = {
        {"no Pioneer folder", [] {}, std::nullopt},
        {"no options file", [&] { fs::create_directories(pioneer); }, std::nullopt},
        {"malformed options", [&] { write_options("{\"options\": [[\"db-path\""); }, std::nullopt},
        {"options without db-path", [&] { write_options(R"({"options":[["x","y"]]})"); },
         std::nullopt},
        {"a db-path that is not there",
         [&] { write_options(R"({"options":[["db-path","/nope/master.db"]]})"); }, std::nullopt},
        {"a db-path that exists", [&] { write_options(good); }, db.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        EXPECT_EQ(discover_db_path(std::nullopt, home.path()), c.found);
    }
    // A given path wins when it exists, and is absent when it does not.
    EXPECT_EQ(discover_db_path(db.string(), home / "elsewhere"), db.string());
    // The options file from the last case still names a database that exists, so this also shows
    // that a missing given path does not fall back to the search.
    EXPECT_EQ(discover_db_path((home / "gone.db").string(), home.path()), std::nullopt);
}

TEST(Discovery, OpeningWithoutADatabaseIsNotFound) {
    fixtures::TempDir home;
    // The home is empty, so discovery returns nothing, and open_db turns that into an exception of
    // its own type.
    EXPECT_THROW(open_db(std::nullopt, REKORDBOX_TEST_KEY, home.path()), library::NotFound);
}

}  // namespace
}  // namespace tavelo::rekordbox
