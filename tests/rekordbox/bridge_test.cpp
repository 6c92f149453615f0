// rekordbox to the common library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/rekordbox_fixture.h"
#include "sources/rekordbox/rekordbox_engine_bridge.h"

namespace tavelo::rekordbox {
namespace {

using fixtures::REKORDBOX_TEST_KEY;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Queues rows on a shared writer, builds a library from the file they produce, and checks what
// survives the trip. build_it() flushes the writer before reading, so a row queued after that call
// is absent from the library it returns. The expectations cover which tracks are kept, how crates
// are named and filtered, how plays are counted, and the wording of the report and of a failed
// open.
class Bridge : public ::testing::Test {
  protected:
    fixtures::TempDir dir;
    // Declared after dir because its path is built from dir, and members are initialised in
    // declaration order.
    fixtures::RekordboxWriter w{dir / "master.db"};

    std::unique_ptr<library::BridgedLibrary> build_it(bool connected_only = true) {
        w.write();
        return build({.connected_only = connected_only,
                      .path = w.path().string(),
                      .passphrase = REKORDBOX_TEST_KEY,
                      .home = dir.path()});
    }
    // Puts a real file on disk so that a track pointing at it counts as present.
    std::string file(const std::string& name) {
        fs::path p = dir / name;
        std::ofstream(p) << "audio";
        return p.string();
    }
};

TEST_F(Bridge, BuildsTracksCratesPlayCountsAndStreamingTracks) {
    w.track({.id = "1",
             .title = "One",
             .artist = "A",
             .genre = "House",
             .key = "Am",
             .length = 241,
             .folder_path = file("one.mp3"),
             .bpm = 12450,
             .play_count = 50});
    w.track({.id = "2", .title = "Two", .folder_path = file("two.mp3")});
    w.track({.id = "3", .title = "Gone", .folder_path = (dir / "deleted.mp3").string()});
    w.track({.id = "9",
             .title = "Streamed",
             .artist = "S",
             .folder_path = "tidal:tracks:9",
             .ext_info = "{\"StreamingInfo\":{}}"});
    w.playlist("10", "Gigs", "root", FOLDER_ATTRIBUTE);
    w.playlist("11", "Club Night [2024-05-01]", "10");
    w.playlist("12", "SmartList [2024-05-02]", "10", 4);
    w.playlist("13", "Warmup", "root");
    // Track 9 joins these lists and list 11 also gets the missing track 3, yet the crate checked
    // below holds just track 1.
    for (const char* p : {"11", "12", "13"}) {
        w.entry(p, "1", 1);
        w.entry(p, "9", 2);
    }
    w.entry("11", "3", 3);
    // Track 1 has three rows but ends with 2 plays: h1 and h2 share session s1 and count once, and
    // h4 in s2 adds the second.
    w.history("h1", "s1", "1", "2024-05-01 21:00:00.000 +00:00");
    w.history("h2", "s1", "1", "2024-05-01 21:04:00.000 +00:00");
    w.history("h3", "s1", "2", "2024-05-01 21:08:00.000 +00:00");
    w.history("h4", "s2", "1", "2024-05-03 21:00:00.000 +00:00");
    auto lib = build_it();

    ASSERT_EQ(lib->all_tracks().size(), 2u);  // the deleted file is left out
    EXPECT_EQ(lib->missing_tracks(), 1);
    EXPECT_EQ(lib->offline_tracks(), 1);
    const auto& one = *lib->find(library::TrackKey("1"));
    EXPECT_EQ(one.title, "One");
    EXPECT_EQ(one.camelot, "8A");
    // Tempo is stored in hundredths, so 12450 reads as 124.5.
    EXPECT_EQ(one.bpm, 124.5);
    EXPECT_EQ(one.duration_s, 241);
    EXPECT_EQ(one.play_count, 2);  // observed, not rekordbox's own 50
    EXPECT_EQ(lib->find(library::TrackKey("2"))->play_count, 1);
    EXPECT_THAT(one.crates, ElementsAre("Gigs > Club Night [2024-05-01]"));
    EXPECT_EQ(lib->find(library::TrackKey(std::int64_t{1})), nullptr);  // ids are texts

    // One of the three playlists is left: Warmup carries no date and SmartList is a smart list.
    ASSERT_EQ(lib->crates().size(), 1u);
    EXPECT_EQ(lib->crates()[0].full_name, "Gigs > Club Night [2024-05-01]");
    EXPECT_THAT(lib->crates()[0].track_ids, ElementsAre(library::TrackKey("1")));
    // The unfiltered view holds the folder and its three playlists.
    ASSERT_EQ(lib->all_crates().size(), 4u);
    EXPECT_FALSE(lib->all_crates()[2].is_curated());  // the smart list, dated or not

    auto streaming = lib->streaming_tracks();
    ASSERT_EQ(streaming.size(), 1u);
    EXPECT_EQ(streaming[0]->id, library::TrackKey("9"));
    EXPECT_EQ(streaming[0]->display(), "S - Streamed");
    // The four rows show up as play counts, not as history entries on the library.
    EXPECT_TRUE(lib->history().empty());
}

TEST_F(Bridge, APickedFileThatHasGoneIsNamed) {
    const std::string gone = (dir / "old" / "master.db").string();
    try {
        // Called without build_it(), which would write a database this test doesn't need.
        build({.path = gone, .passphrase = REKORDBOX_TEST_KEY, .home = dir.path()});
        FAIL();
    } catch (const library::NotFound& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the Rekordbox library file you picked isn't there any more: " + gone);
    }
}

TEST_F(Bridge, TheReportCarriesTheBuildTime) {
    w.track({.id = "1", .title = "One", .folder_path = "Z:/nowhere/one.mp3"});
    auto lib = build_it();
    // The seconds are rounded to one decimal: 1.26 prints as 1.3s.
    const std::string report = library_report(*lib, 1.26);
    EXPECT_EQ(report.substr(0, report.find('\n')),
              "1 tracks, 1 never played (100%), 0 crates  (1.3s)");
    EXPECT_THAT(report, HasSubstr("--- crates ---"));
    EXPECT_THAT(report, HasSubstr("--- play counts ---"));
    EXPECT_THAT(report, ::testing::Not(HasSubstr("total plays")));
}

}  // namespace
}  // namespace tavelo::rekordbox
