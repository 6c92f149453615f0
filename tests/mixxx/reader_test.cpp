// The Mixxx reader: the real database Mixxx 2.3.3 wrote, the key numbering, the places it looks,
// the times it writes, and the databases it refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/mixxx_fixture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/testdata.h"
#include "sources/mixxx/mixxx_adapter.h"
#include "test_support.h"

namespace tavelo::mixxx {
namespace {

namespace fs = std::filesystem;
using fixtures::MixxxFixture;
using fixtures::TempDir;

// The adapter's functions are called directly here, without the bridge or the command. open_db
// gives the connection that the track, list and history readers take, while keys, places and times
// are checked on plain values. The recorded database stands for real data and its test is skipped
// when it is absent; the refusal tests damage fresh fixture databases instead. Platform and
// folders are arguments of default_db_paths, so one machine can check the layout of each system.
const fs::path REAL_DB = fixtures::testdata_root() / "mixxx" / "mixxxdb-2.3.3.sqlite";

TEST(RealMixxxFile, ReadsTracksKeysAndTheHistoryWithoutChangingABit) {
    TAVELO_SKIP_WITHOUT_TESTDATA("mixxx/mixxxdb-2.3.3.sqlite");
    const std::string before = serato::testing::file_digest(REAL_DB);
    {
        // The connection lives in this inner block and is closed before the second digest, so a
        // write made on closing would be noticed too.
        core::Db db = open_db(REAL_DB.string());
        EXPECT_EQ(schema_version(db), "32");
        const auto tracks = iter_tracks(db);
        // The checks below index into the vector, so a wrong size has to end the test here.
        ASSERT_EQ(tracks.size(), 5u);
        // Rows in id order: Mixxx scanned t3 first.
        EXPECT_EQ(tracks[0].id, 1);
        EXPECT_EQ(tracks[0].artist, "Artist 3");
        EXPECT_EQ(tracks[0].title, "Track 3");
        EXPECT_EQ(tracks[0].genre, "House");
        EXPECT_EQ(tracks[0].bpm, 123.0);
        EXPECT_EQ(tracks[0].duration_s, 85);
        EXPECT_EQ(tracks[0].camelot, "8A");  // key_id 22, A minor
        EXPECT_EQ(tracks[0].file_path, "/home/dj/Music/Demo/t3.mp3");
        EXPECT_FALSE(tracks[0].file_gone);

        const auto plays = history_plays(db);
        ASSERT_EQ(plays.size(), 2u);
        EXPECT_EQ(plays[0].title, "Track 1");
        EXPECT_EQ(plays[1].title, "Track 3");
        EXPECT_EQ(plays[0].session_name, "2026-12-21 (2)");
        EXPECT_EQ(plays[0].session_id, plays[1].session_id);
        // "2026-12-21 09:34:28", UTC.
        EXPECT_EQ(plays[0].start_time, 1797845668.0);
        // 44 seconds after the first play, which is 09:35:12 UTC.
        EXPECT_EQ(plays[1].start_time, 1797845712.0);
        // The newest play must be the last entry of history_plays, which runs from old to new.
        EXPECT_EQ(newest_play(db)->title, "Track 3");
        // The Auto DJ queue and the history are no crates.
        EXPECT_TRUE(iter_lists(db).empty());
    }
    EXPECT_EQ(serato::testing::file_digest(REAL_DB), before);
}

// A key number from 1 to 24 decides alone. For 0, 25, a negative number or none, the text is read,
// and a text that is no key gives an empty string. With 22 and "C" the result is 8A, where the
// text alone would mean C major, 8B.
TEST(MixxxKeys, KeyIdFirstThenTheTextInAnyNotation) {
    struct Case {
        std::optional<std::int64_t> key_id;
        const char* text;
        const char* camelot;
    };
    const std::vector<Case> cases = {
        {1, "", "8B"},       // C major
        {2, "", "3B"},       // D flat major
        {12, "", "1B"},      // B major
        {13, "", "5A"},      // C minor
        {22, "C", "8A"},     // A minor: the number wins over a text that disagrees
        {24, "", "10A"},     // B minor
        {0, "Am", "8A"},     // no number: the text, in the DJ's notation
        {0, "8A", "8A"},     // Camelot text
        {25, "F#m", "11A"},  // out of range: the text
        {std::nullopt, "", ""}, {-3, "nonsense", ""},
    };
    // A missing number is printed as -99, which no case uses, so a failure message tells it apart
    // from a real id.
    for (const auto& c : cases)
        EXPECT_EQ(camelot_for(c.key_id, c.text), c.camelot)
            << "key_id " << c.key_id.value_or(-99) << " text " << c.text;
}

TEST(MixxxPlaces, EachSystemsSettingsFolder) {
    const fs::path home = "/home/dj";
    // The last argument is the Windows local data folder, and it must have no effect on the other
    // systems.
    EXPECT_EQ(default_db_paths(Platform::linux_like, home, "C:\\ignored"),
              std::vector<fs::path>{"/home/dj/.mixxx/mixxxdb.sqlite"});
    // The order counts: discover_db_path takes the first place that holds a file, so the container
    // folder wins when both exist.
    EXPECT_EQ(default_db_paths(Platform::macos, home, ""),
              (std::vector<fs::path>{"/home/dj/Library/Containers/org.mixxx.mixxx/Data/Library/"
                                     "Application Support/Mixxx/mixxxdb.sqlite",
                                     "/home/dj/Library/Application Support/Mixxx/mixxxdb.sqlite"}));
    EXPECT_EQ(
        default_db_paths(Platform::windows, home, "C:/Users/dj/AppData/Local"),
        std::vector<fs::path>{fs::path("C:/Users/dj/AppData/Local") / "Mixxx" / "mixxxdb.sqlite"});
    // Without the local data folder no place is derived from the home folder; the list is empty.
    EXPECT_TRUE(default_db_paths(Platform::windows, home, "").empty());
}

TEST(MixxxPlaces, AFileOrASettingsFolderOrTheFirstPlaceThatHoldsOne) {
    TempDir dir;
    MixxxFixture f(dir / "settings" / "mixxxdb.sqlite");
    const std::string file = f.path().string();
    EXPECT_EQ(discover_db_path(file, {}), file);
    EXPECT_EQ(discover_db_path((dir / "settings").string(), {}), file);
    // The database lies one level further down, in settings, and a given folder is not searched
    // through its subfolders.
    EXPECT_EQ(discover_db_path(dir.path().string(), {}), std::nullopt);
    EXPECT_EQ(discover_db_path((dir / "nowhere.sqlite").string(), {}), std::nullopt);
    // With no path given, the places are tried in turn, and one that does not exist is passed
    // over.
    EXPECT_EQ(discover_db_path(std::nullopt, {dir / "a" / "mixxxdb.sqlite", f.path()}), file);
    EXPECT_EQ(discover_db_path(std::nullopt, {dir / "a" / "mixxxdb.sqlite"}), std::nullopt);
}

TEST(MixxxTimes, UtcTextAsSecondsSinceTheEpoch) {
    EXPECT_EQ(parse_utc("1970-01-01 00:00:00"), 0.0);
    EXPECT_EQ(parse_utc("2026-12-21 09:34:28"), 1797845668.0);
    // The last second of a leap day: one more gives 1709251200, the start of 1 March 2024.
    EXPECT_EQ(parse_utc("2024-02-29 23:59:59"), 1709251199.0);
    // A T between date and time, a fraction and a closing Z are accepted, and the half second is
    // kept: 18.5 seconds before the time two lines up.
    EXPECT_EQ(parse_utc("2026-12-21T09:34:09.5Z"), 1797845649.5);
    // The whole text has to fit: a missing time, month 13, hour 25, slashes, a zone name after the
    // time or a dot without digits gives no value rather than a wrong time.
    for (const char* bad : {"", "2026-12-21", "2026-13-01 00:00:00", "2026-12-21 09:34:28 CET",
                            "2026/12/21 09:34:28", "2026-12-21 25:00:00", "2026-12-21 09:34:28."})
        EXPECT_EQ(parse_utc(bad), std::nullopt) << bad;
}

TEST(MixxxSchema, ADatabaseWithoutWhatIsReadIsRefusedInOneLineNamingThePath) {
    struct Case {
        const char* name;
        std::string sql;  // run on a fresh database of the real schema
        std::string said;
    };
    const std::vector<Case> cases = {
        {"no history", "DROP TABLE PlaylistTracks", "it has no table PlaylistTracks"},
        {"no key numbers", "ALTER TABLE library DROP COLUMN key_id",
         "table library has no column key_id"},
        {"no locations", "DROP TABLE track_locations", "it has no table track_locations"},
    };
    // Each case gets its own directory and database, so the damage done by one cannot reach the
    // next.
    for (const auto& c : cases) {
        TempDir dir;
        MixxxFixture f(dir / "mixxxdb.sqlite");
        f.exec(c.sql);
        try {
            // The refusal has to come from opening, before any rows are asked for. A try block is
            // used because the text of the message is checked as well as the type.
            open_db(f.path().string());
            ADD_FAILURE() << c.name << ": opened";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(f.path().string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.said), std::string::npos) << c.name << ": " << what;
            // The command prints this message after its own name as a single line, so it must not
            // contain a line break.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    TempDir dir;
    // SQLite does not read a file when it opens it; that the content is no database shows at the
    // first access. open_db therefore has to touch the content itself for this to throw here.
    std::ofstream(dir / "mixxxdb.sqlite") << "this is not a database, just a text file of some "
                                             "length so that SQLite reads a header from it";
    try {
        open_db((dir / "mixxxdb.sqlite").string());
        ADD_FAILURE() << "a text file opened";
    } catch (const std::runtime_error& e) {
        // Only the path is required in this message, not the wording around it.
        EXPECT_NE(std::string(e.what()).find((dir / "mixxxdb.sqlite").string()), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace tavelo::mixxx
