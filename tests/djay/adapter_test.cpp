// The reader over a fixture MediaLibrary.db: tracks and their joined values, damaged rows,
// streaming titles, discovery and the history for learning.
#include <gtest/gtest.h>

#include <fstream>

#include "djay/sample_library.h"
#include "fixtures/temp_dir.h"
#include "library/normalize.h"
#include "sources/djay/djay_adapter.h"

using namespace tavelo;
using namespace tavelo::djay_test;
namespace fs = std::filesystem;

namespace {

// Reads small libraries written into temporary folders and compares each joined value with what
// was stored. The DjayReader tests share one sample layout, while the schema, discovery and path
// tests build their own files. Reading also prints notes to stdout, so most calls run between
// CaptureStdout and GetCapturedStdout, and the captured text is either checked with count_of or
// dropped. Each capture has to be closed before the next one begins, as googletest allows one at a
// time.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Googletest makes a new fixture object for each test, so every test gets a freshly written
// library and none sees another's changes. The directory is a member, which makes it exist before
// SetUp writes into it.
class DjayReader : public ::testing::Test {
  protected:
    void SetUp() override { lib = write_sample_library(dir.path()); }
    fixtures::TempDir dir;
    SampleLibrary lib;
};

TEST_F(DjayReader, LocalTracksWithTheirJoinedValues) {
    auto db = djay::open_db(lib.db.string());
    testing::internal::CaptureStdout();
    auto tracks = djay::iter_tracks(db);
    const std::string out = testing::internal::GetCapturedStdout();

    // The damaged rows in the middle and the row without an artist are skipped.
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0].uuid, T_NIGHT);
    EXPECT_EQ(tracks[1].uuid, T_VELVET);
    EXPECT_EQ(tracks[2].uuid, T_GONE);
    EXPECT_EQ(tracks[3].uuid, T_FAR);

    const auto& night = tracks[0];
    EXPECT_EQ(night.title, "Night Drive");
    EXPECT_EQ(night.artist, "Kim");
    // Exact comparison works here since 124.0 and 241.5 have exact binary forms.
    EXPECT_EQ(night.bpm, 124.0);
    EXPECT_EQ(night.duration, 241.5);
    EXPECT_EQ(night.key_signature_index, 9);
    // The Camelot name is derived from the index one line up: 9 stands for 12A.
    EXPECT_EQ(night.camelot_key, "12A");
    EXPECT_EQ(night.genre, "House");
    EXPECT_EQ(night.file_path, file_uri(lib.music / "Night Drive.mp3"));
    EXPECT_FALSE(night.is_streaming);

    const auto& velvet = tracks[1];
    EXPECT_EQ(velvet.genre, "Disco");  // the last of three
    EXPECT_EQ(velvet.camelot_key, "8B");
    EXPECT_EQ(velvet.duration, std::nullopt);

    // Values that were not stored stay absent; they do not turn into 0 or an empty string.
    EXPECT_EQ(tracks[2].key_signature_index, std::nullopt);
    EXPECT_EQ(tracks[2].genre, std::nullopt);
    EXPECT_EQ(tracks[2].bpm, std::nullopt);
    EXPECT_EQ(tracks[3].duration, std::nullopt);  // stored as 0.0

    // One note for the three-genre track, on every read; none for the one-genre track.
    EXPECT_EQ(count_of(out,
                       "  (note: a track has 3 genres, only using one -- multi-genre isn't "
                       "fully handled, see djay_adapter)"),
              1u);
    // Together with the count above, this shows that the three-genre note is the only note
    // printed.
    EXPECT_EQ(count_of(out, "(note:"), 1u);
    testing::internal::CaptureStdout();
    djay::iter_tracks(db);
    EXPECT_EQ(count_of(testing::internal::GetCapturedStdout(), "3 genres"), 1u);
}

TEST_F(DjayReader, StreamingTracksAreTitlesWithoutALocalRow) {
    auto db = djay::open_db(lib.db.string());
    testing::internal::CaptureStdout();
    auto streaming = djay::iter_streaming_tracks(db);
    // The flag appends the streaming titles after the local tracks, which gives 4 + 1 = 5 with the
    // streaming one at the back.
    auto all = djay::iter_tracks(db, true);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(streaming.size(), 1u);  // the local tracks' title rows are not streaming tracks
    EXPECT_EQ(streaming[0].uuid, S_CLOUD);
    EXPECT_EQ(streaming[0].title, "Cloud Song");
    EXPECT_EQ(streaming[0].duration, 200.0);
    EXPECT_TRUE(streaming[0].is_streaming);
    // A streaming track carries an empty genre, whereas a local track without one has no value at
    // all.
    EXPECT_EQ(streaming[0].genre, "");
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.back().uuid, S_CLOUD);
}

TEST_F(DjayReader, HistoryEntriesMatchedToLocalTracks) {
    auto db = djay::open_db(lib.db.string());
    testing::internal::CaptureStdout();
    auto h = djay::history_entries(db);
    testing::internal::GetCapturedStdout();
    // The item of a track that is not in the library is left out; sessions sort by their text.
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].session_id, "s0");
    // Without an end time the duration is 0, so callers need not test for a missing end before
    // adding durations up.
    EXPECT_EQ(h[0].end_time, std::nullopt);
    EXPECT_EQ(h[0].duration(), 0);
    EXPECT_EQ(h[1].track_id, T_NIGHT);
    EXPECT_EQ(h[1].start_time, 1000);
    EXPECT_EQ(h[1].end_time, 1300);
    // The end minus the start: 1300 - 1000.
    EXPECT_EQ(h[1].duration(), 300);
    // Genre, key and tempo agree with the local track the entry was matched to, the one checked in
    // the first test.
    EXPECT_EQ(h[1].genre, "House");
    EXPECT_EQ(h[1].key, "12A");
    EXPECT_EQ(h[1].bpm, 124.0);
    EXPECT_EQ(h[2].artist, "ANA");  // as in the item; matched case-insensitively
    EXPECT_EQ(h[2].track_id, T_VELVET);
    // The key is built from the artist as the item spells it, and still belongs to the same track
    // because matching ignores case.
    EXPECT_EQ(h[2].match_key, library::make_match_key("ANA", "Velvet"));
    EXPECT_EQ(h[2].duration(), 200);
    EXPECT_EQ(h[3].end_time, std::nullopt);

    // The conversion for learning wraps the session in a TrackKey, moves the key into camelot and
    // marks the entry as played; the deck is left empty.
    const auto e = djay::to_history_entry(h[1]);
    EXPECT_EQ(e.session_id, library::TrackKey("s1"));
    EXPECT_EQ(e.camelot, "12A");
    EXPECT_EQ(e.duration, 300);
    EXPECT_TRUE(e.played);
    EXPECT_EQ(e.deck, "");
}

TEST(DjayReaderSchema, WithoutTheTempoIndexTracksHaveNoTempo) {
    fixtures::TempDir dir;
    {
        // The inner block ends the fixture's life before the library is opened for reading.
        fixtures::DjayFixture f(dir / "MediaLibrary.db");
        f.track({.uuid = "t1", .title = "One", .artist = "Kim", .bpm = 120.0, .key_index = 2});
        // The track was written with a tempo of 120, so its absence below comes from the dropped
        // table alone. Key index 2 still gives 3B, which shows that the other values do not depend
        // on that table.
        f.db().exec("DROP TABLE secondaryIndex_mediaItemIndex");
    }
    auto db = djay::open_db((dir / "MediaLibrary.db").string());
    auto tracks = djay::iter_tracks(db);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].bpm, std::nullopt);
    EXPECT_EQ(tracks[0].camelot_key, "3B");
}

TEST(DjayDiscovery, PatternsInOrderAndGivenPaths) {
    fixtures::TempDir home;
    const fs::path music = home / "Music";
    // The variable shares its name with the namespace. Writing djay:: still reaches the namespace,
    // because lookup before :: ignores variables.
    const fs::path djay = music / "djay";
    auto make = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    // The first folder is not created, so the search has to pass over a missing folder and go on
    // to the next.
    const std::vector<fs::path> folders{home / "Elsewhere", music};
    EXPECT_EQ(djay::discover_db_path(std::nullopt, folders), std::nullopt);
    // Number 2 is created before number 1, so the result below cannot come from creation order.
    make(djay / "djay Media Library 2" / "MediaLibrary.db");
    make(djay / "djay Media Library 1" / "MediaLibrary.db");
    EXPECT_EQ(djay::discover_db_path(std::nullopt, folders),
              (djay / "djay Media Library 1" / "MediaLibrary.db").string());
    // Each better match is added while the earlier files stay in place: the plain name wins over
    // the numbered ones, and the .djayMediaLibrary folder further down wins over the plain name.
    make(djay / "djay Media Library" / "MediaLibrary.db");
    EXPECT_EQ(djay::discover_db_path(std::nullopt, folders),
              (djay / "djay Media Library" / "MediaLibrary.db").string());
    make(djay / "djay Media Library.djayMediaLibrary" / "MediaLibrary.db");
    EXPECT_EQ(djay::discover_db_path(std::nullopt, folders),
              (djay / "djay Media Library.djayMediaLibrary" / "MediaLibrary.db").string());

    // A given path is used only when it is an existing file; there is no search then.
    const std::string own = (home / "own.db").string();
    // A library that the search would find exists by now, so an empty result proves that no search
    // took place.
    EXPECT_EQ(djay::discover_db_path(own, folders), std::nullopt);
    make(own);
    EXPECT_EQ(djay::discover_db_path(own, folders), own);
    EXPECT_EQ(djay::discover_db_path(djay.string(), folders), std::nullopt);  // a folder
    EXPECT_EQ(djay::music_folders(home.path()).front(), music);
}

TEST(DjayOpen, PathCharactersThatMeanSomethingInAUri) {
    fixtures::TempDir dir;
    // Pasted unescaped into an SQLite file URI, this name would end at the question mark, ask for
    // a writable database through mode=rwc, lose everything after the hash sign and turn %41 into
    // A.
    const fs::path odd = dir / "a?mode=rwc#b%41";
    fs::create_directories(odd);
    write_sample_library(odd);
    auto db = djay::open_db((odd / "MediaLibrary.db").string());
    testing::internal::CaptureStdout();
    // Four tracks mean that the intended file was opened, not a new empty one.
    EXPECT_EQ(djay::iter_tracks(db).size(), 4u);
    testing::internal::GetCapturedStdout();
    // The write fails, so the mode written in the folder name had no effect on how the file was
    // opened.
    EXPECT_THROW(db.exec("CREATE TABLE t (x)"), core::SqliteError);  // read-only
}

}  // namespace
