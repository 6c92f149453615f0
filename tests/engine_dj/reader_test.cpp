// The Engine DJ reader on m.db files rebuilt from the real schemas and on hm.db files of ours.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_dj_support.h"
#include "fixtures/testdata.h"
#include "library/normalize.h"
#include "sources/engine_dj/enginedj_adapter.h"

namespace tavelo::engine_dj {
namespace {

namespace fs = std::filesystem;
using fixtures::EngineHistoryFixture;
using fixtures::EngineLibraryFixture;
using testing::schema_sql;
using testing::schema_versions;
using testing::TempHome;

fs::path m_db_in(const fs::path& root) {
    return root / LIBRARY_FOLDER_NAME / DATABASE_FOLDER_NAME / LIBRARY_DB_NAME;
}

TEST(CamelotFor, KeyIndexesNumbersAndTexts) {
    struct Case {
        std::optional<double> number;
        std::string expected;
    };
    // Even indexes are B and odd ones A, and each pair moves one step round the wheel from 8:
    // index 10 is 8 + 5 = 13, which wraps to 1B. Fractions are cut towards zero before the range
    // check, so 5.9 acts as 5 and gives 10A, and -0.5 acts as 0 and gives 8B, while -1 and 24 fall
    // outside and give an empty text.
    for (const auto& c : std::vector<Case>{{0, "8B"},
                                           {1, "8A"},
                                           {2, "9B"},
                                           {3, "9A"},
                                           {8, "12B"},
                                           {9, "12A"},
                                           {10, "1B"},
                                           {11, "1A"},
                                           {22, "7B"},
                                           {23, "7A"},
                                           {5.9, "10A"},
                                           {24, ""},
                                           {-1, ""},
                                           {-0.5, "8B"},
                                           {{}, ""}})
        EXPECT_EQ(camelot_for(c.number), c.expected) << (c.number ? *c.number : -999);
    // Text is stricter than a number: spaces around it are accepted, but the rest must be a whole
    // number, so "5.9" gives nothing although the number 5.9 gives 10A.
    EXPECT_EQ(camelot_for("5"), "10A");
    EXPECT_EQ(camelot_for(" 23 "), "7A");
    EXPECT_EQ(camelot_for("x"), "");
    EXPECT_EQ(camelot_for("5.9"), "");
    EXPECT_EQ(camelot_for("24"), "");
    EXPECT_EQ(camelot_for(""), "");
}

// The parameter is the name of a schema dump. Each TEST_P below runs once per dump, so the reader
// has to cope with the columns of every one of them.
class TrackSchema : public ::testing::TestWithParam<std::string> {};

// Eight rows go in and six come out, because the rows with an empty or null title are dropped.
// From index 2 on, the results are therefore two places ahead of the rows: tracks[2] is the fifth
// row, Stream.
TEST_P(TrackSchema, ReadsEveryKindOfRowByName) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const fs::path db_path = m_db_in(home.path());
    EngineLibraryFixture f(db_path, schema_sql(GetParam()));
    // The stored path is relative to the "Engine Library" folder, not to the folder of m.db, so
    // one ".." already leads to the home folder and its Music folder.
    f.track({.artist = "Kiro",
             .title = "Tide",
             .genre = "House",
             .bpm = 120,
             .bpm_analyzed = 123.5,
             .key = 0,
             .length = 241.5,
             .path = "../Music/tide.mp3"});
    // A tempo of 0 means unknown. The length shows how halves round: 240.5 becomes 240 here while
    // 241.5 above becomes 242, so halves go to the even number.
    f.track({.title = "Zero", .bpm = 0, .length = 240.5, .path = "zero.mp3"});
    f.track({.artist = "Nobody", .title = "", .length = 200, .path = "empty.mp3"});
    f.track({.artist = "Nobody", .length = 200, .path = "null.mp3"});
    f.track({.artist = "Web",
             .title = "Stream",
             .key = 23,
             .length = 200,
             .path = "s.mp3",
             .streaming_source = "tidal",
             .uri = "tidal:1"});
    // The empty streaming source must not hide the uri, which is enough to mark the row as
    // streaming. The long tempo checks the rounding: 124.99596 becomes 125.00.
    f.track({.artist = "Web",
             .title = "Uri only",
             .bpm_analyzed = 124.99596285352489,
             .length = 180,
             .path = "u.mp3",
             .streaming_source = "",
             .uri = "beatport:track:9"});
    f.track({.artist = "Pad", .title = "No length", .length = 0, .path = ""});
    f.track({.artist = "Pad", .title = "Huge", .length = 1e300, .path = "huge.mp3"});
    f.close();

    core::Db db = open_db(db_path.string());
    auto tracks = iter_tracks(db, db_path.string());
    ASSERT_EQ(tracks.size(), 6u);
    const auto& a = tracks[0];
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(a.artist, "Kiro");
    EXPECT_EQ(a.genre, "House");
    EXPECT_EQ(a.bpm, 123.5);  // the analysed tempo wins
    EXPECT_EQ(a.camelot, "8B");
    EXPECT_EQ(a.duration_s, 242);
    EXPECT_EQ(a.file_path, (fs::weakly_canonical(home.path()) / "Music" / "tide.mp3").string());
    EXPECT_FALSE(a.is_streaming);
    // The id is built from the rounded 242 seconds, not the stored 241.5. A change to the rounding
    // would change track ids too.
    EXPECT_EQ(a.track_id(), library::make_track_id("Kiro", "Tide", 242));

    const auto& zero = tracks[1];
    EXPECT_EQ(zero.artist, "");
    EXPECT_EQ(zero.genre, "");
    EXPECT_EQ(zero.bpm, std::nullopt);
    EXPECT_EQ(zero.camelot, "");
    EXPECT_EQ(zero.duration_s, 240);

    EXPECT_TRUE(tracks[2].is_streaming);
    EXPECT_EQ(tracks[2].file_path, std::nullopt);
    EXPECT_EQ(tracks[2].camelot, "7A");
    EXPECT_TRUE(tracks[3].is_streaming) << "a uri alone marks a streaming track";
    EXPECT_EQ(tracks[3].file_path, std::nullopt);
    EXPECT_EQ(tracks[3].bpm, 125.0) << "tempos are kept to two decimals";
    EXPECT_EQ(tracks[4].duration_s, std::nullopt);
    EXPECT_EQ(tracks[4].file_path, std::nullopt);
    EXPECT_EQ(tracks[5].duration_s, std::nullopt) << "a length past any whole number is unknown";

    // Passing false leaves out the two streaming tracks, so four of the six remain and "No length"
    // moves from index 4 to 2.
    auto files = iter_tracks(db, db_path.string(), false);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[2].title, "No length");
    EXPECT_EQ(iter_tracks(db)[0].file_path, std::nullopt) << "no m.db path: no file paths";
}

// Without the test data there are no schemas, and no instances.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TrackSchema);
INSTANTIATE_TEST_SUITE_P(Engine, TrackSchema, ::testing::ValuesIn(schema_versions()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "desktop-2.0.0" becomes "vdesktop_2_0_0".
                             std::string name = "v" + info.param;
                             for (auto& c : name)
                                 if (c == '.' || c == '-') c = '_';
                             return name;
                         });

// This table has neither an analysed tempo nor any streaming columns. The reader has to find out
// which columns exist, fall back to the plain tempo of 126 and treat the track as a file.
TEST(Tracks, ATableWithoutTheOptionalColumnsStillReads) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const fs::path db_path = m_db_in(home.path());
    EngineLibraryFixture f(db_path,
                           "CREATE TABLE Track (id INTEGER PRIMARY KEY, artist TEXT, title TEXT, "
                           "genre TEXT, bpm INTEGER, key INTEGER, length INTEGER, path TEXT);");
    f.track({.artist = "Old",
             .title = "Engine",
             .bpm = 126,
             .key = 9,
             .length = 300,
             .path = "old.mp3"});
    f.close();
    core::Db db = open_db(db_path.string());
    auto tracks = iter_tracks(db, db_path.string());
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].bpm, 126.0);
    EXPECT_EQ(tracks[0].camelot, "12A");
    EXPECT_FALSE(tracks[0].is_streaming);
}

TEST(Tracks, FilePathsFollowLinksAsTheFileSystemDoes) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    // The expected paths are compared as text with resolved ones, so the root is resolved first in
    // case the temporary folder itself lies behind a link.
    const fs::path root = fs::weakly_canonical(home.path());
    fs::create_directories(root / "deep" / "Real");
    fs::create_directories(root / "Other");
    std::ofstream(root / "Other" / "b.mp3") << "audio";
    fs::create_directory_symlink(root / "deep" / "Real", root / "Link");
    fs::create_symlink(root / "Other" / "b.mp3", root / "deep" / "Real" / "lnk.mp3");
    const fs::path db_path = m_db_in(root);
    EngineLibraryFixture f(db_path, schema_sql("4.0.0"));
    f.track({.title = "Folder link", .path = "../Link/a.mp3"});
    f.track({.title = "File link", .path = "../Link/lnk.mp3"});
    // The link is followed before the ".." is applied: Link leads to deep/Real, and one step up is
    // deep, giving deep/x.mp3. Tidying the path as plain text would cancel "Link/.." and wrongly
    // give x.mp3 in the root.
    f.track({.title = "Up from a link", .path = "../Link/../x.mp3"});
    f.track({.title = "Absolute", .path = (root / "Link" / "z.mp3").string()});
    f.track({.title = "Plain file", .path = "../Other/b.mp3"});
    f.close();
    core::Db db = open_db(db_path.string());
    std::vector<std::string> paths;
    // Three answers are possible: true for a plain file that is there, false for a missing one,
    // and no value when the path itself is a link, as with lnk.mp3, even though its target exists.
    std::vector<std::optional<bool>> found;
    for (const auto& t : iter_tracks(db, db_path.string())) {
        // Each row here is a file track with a path, and m.db's own path is passed in, so
        // file_path has a value and may be dereferenced.
        paths.push_back(*t.file_path);
        found.push_back(t.file_found);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{
                         (root / "deep/Real/a.mp3").string(), (root / "Other/b.mp3").string(),
                         (root / "deep/x.mp3").string(), (root / "deep/Real/z.mp3").string(),
                         (root / "Other/b.mp3").string()}));
    // The one look at each file says whether it is there; a link's target is left to the
    // attached-drive check.
    EXPECT_EQ(found, (std::vector<std::optional<bool>>{false, std::nullopt, false, false, true}));
}

TEST_P(TrackSchema, PlaylistFoldersGiveFullNamesAndALoopEnds) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const fs::path db_path = m_db_in(home.path());
    EngineLibraryFixture f(db_path, schema_sql(GetParam()));
    std::vector<std::int64_t> t;
    for (int i = 0; i < 3; ++i)
        t.push_back(
            f.track({.title = "T" + std::to_string(i), .path = std::to_string(i) + ".mp3"}));
    auto a = f.playlist("A");
    auto b = f.playlist("B", a);
    auto c = f.playlist("C", b);
    auto solo = f.playlist("Solo");
    // No list has the id 999. A parent that cannot be found ends the chain, and the list keeps its
    // own name as its full name.
    auto orphan = f.playlist("Orphan", 999);
    // The entries go in as t[2] then t[0], against the order of the track ids, so the check below
    // shows that the order of the list itself is kept.
    f.entry(c, t[2]);
    f.entry(c, t[0]);
    f.entry(solo, t[1]);
    // x and y name each other as parent (persistence triggers would walk that loop forever).
    auto x = f.playlist("X", 0, false);
    auto y = f.playlist("Y", x, false);
    // X has to exist before Y can name it as parent, so the loop can only be closed afterwards by
    // an update.
    f.db().exec("UPDATE Playlist SET parentListId = " + std::to_string(y) +
                " WHERE id = " + std::to_string(x));
    f.close();

    core::Db db = open_db(db_path.string());
    auto crates = iter_crates(db);
    // All seven lists come back, including the folders without entries, the orphan and both
    // members of the loop.
    ASSERT_EQ(crates.size(), 7u);
    EXPECT_EQ(crates[0].full_name, "A");
    EXPECT_EQ(crates[1].full_name, "A/B");
    EXPECT_EQ(crates[2].id, c);
    EXPECT_EQ(crates[2].name, "C");
    EXPECT_EQ(crates[2].full_name, "A/B/C");
    EXPECT_EQ(crates[2].track_ids, (std::vector<std::int64_t>{t[2], t[0]}));
    EXPECT_TRUE(crates[0].track_ids.empty());
    EXPECT_EQ(crates[3].track_ids, (std::vector<std::int64_t>{t[1]}));
    EXPECT_EQ(crates[4].id, orphan);
    EXPECT_EQ(crates[4].full_name, "Orphan");

    const auto& looped = crates[5];
    EXPECT_EQ(looped.name, "X");
    // Counts the names in the path as one more than its slashes. A name runs from the outermost
    // parent down to the list itself, so the 33 alternating parts end in X and, 33 being odd, also
    // begin with X. That is why the text starts with "X/Y/"; another limit may change which name
    // comes first.
    std::size_t parts = 1;
    for (char ch : looped.full_name) parts += ch == '/';
    EXPECT_EQ(parts, 33u) << "33 levels, then the chain is cut";
    EXPECT_EQ(looped.full_name.substr(0, 4), "X/Y/");
}

TEST(History, EndTimesComeFromTheNextPlayOfTheSameList) {
    TempHome home;
    const fs::path hm = home / "hm.db";
    EngineHistoryFixture f(hm);
    f.list(1, "Europe/Berlin", "MY STICK");
    // The values are normalised as for library tracks: key 2 becomes 9B, the analysed 121.996 wins
    // over 120 and becomes 122.0, and 300.4 seconds become 300, which is also the length used in
    // the track id.
    f.play({.list_id = 1,
            .start_time = 1000,
            .artist = "Kiro",
            .title = "Tide",
            .genre = "House",
            .key = 2,
            .length = 300.4,
            .bpm = 120,
            .bpm_analyzed = 121.996});
    // The end time is the start of the next play, not the start plus the length: this one ends at
    // 1600, although 1300 + 200 would be 1500.
    f.play({.list_id = 1, .start_time = 1300, .title = "Second", .length = 200});
    f.play({.list_id = 1, .start_time = 1600, .artist = "Ghost"});  // no title: skipped
    f.play({.list_id = 1, .start_time = 1900, .artist = "Luma", .title = "Last", .bpm = 0});
    // List 2 has no row of its own, so its time zone and drive stay empty, but its play is still
    // read. It starts at 500, before everything in list 1, and still comes last because plays are
    // grouped by list before time.
    f.play({.list_id = 2, .start_time = 500, .title = "Other set"});
    f.close();

    auto h = history_entries(hm.string());
    // Five plays were written; only the one without a title is left out.
    ASSERT_EQ(h.size(), 4u);
    const auto& first = h[0];
    EXPECT_EQ(first.session_id, "1");
    EXPECT_EQ(first.start_time, 1000);
    EXPECT_EQ(first.end_time, 1300);
    EXPECT_EQ(first.duration(), 300);
    EXPECT_EQ(first.key, "9B");
    EXPECT_EQ(first.bpm, 122.0);
    EXPECT_EQ(first.duration_s, 300);
    EXPECT_EQ(first.timezone, "Europe/Berlin");
    EXPECT_EQ(first.drive, "MY STICK");
    EXPECT_EQ(first.deck, "");
    EXPECT_TRUE(first.played);
    EXPECT_EQ(first.track_id, library::make_track_id("Kiro", "Tide", 300));
    EXPECT_EQ(first.match_key, library::make_match_key("Kiro", "Tide"));
    EXPECT_EQ(first.display(), "Kiro - Tide");

    EXPECT_EQ(h[1].end_time, 1600) << "an untitled play still ends the one before it";
    EXPECT_EQ(h[1].artist, "");
    EXPECT_EQ(h[1].display(), "Second");
    EXPECT_EQ(h[2].title, "Last");
    EXPECT_EQ(h[2].end_time, std::nullopt);
    // A play without an end has a duration of 0, so callers that must tell "unknown" from "no time
    // at all" have to look at end_time.
    EXPECT_EQ(h[2].duration(), 0);
    EXPECT_EQ(h[2].bpm, std::nullopt);
    EXPECT_EQ(h[3].session_id, "2");
    EXPECT_EQ(h[3].end_time, std::nullopt) << "lists never run into each other";
    EXPECT_EQ(h[3].timezone, "");
    EXPECT_EQ(h[3].drive, "");
}

TEST(History, WithoutAnalysedTempoOrFile) {
    TempHome home;
    // The second argument leaves the analysed tempo out of the database, so the plain tempo of 128
    // has to be used.
    EngineHistoryFixture f(home / "hm.db", false);
    f.play({.start_time = 10, .title = "Plain", .bpm = 128});
    f.close();
    auto h = history_entries((home / "hm.db").string());
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].bpm, 128);
    // A history is optional: no path, a missing file and a folder each give an empty list, where
    // open_db throws for a missing library.
    EXPECT_TRUE(history_entries((home / "missing.db").string()).empty());
    EXPECT_TRUE(history_entries(home.path().string()).empty()) << "a folder is not a database";
    EXPECT_TRUE(history_entries(std::nullopt).empty());
}

TEST(Discover, TheCandidatesOfAnOverrideAndTheMusicFolder) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    // Creates a real SQLite database with an empty Track table, so that the candidates below
    // differ in place and name but not in content.
    auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        EngineLibraryFixture(p, "CREATE TABLE Track (id INTEGER PRIMARY KEY);");
    };
    const fs::path deep = home / "deep";
    touch(m_db_in(deep));
    touch(home / "db2" / "Database2" / "m.db");
    touch(home / "flat" / "m.db");
    touch(home / "other" / "library.db");
    // A folder that happens to be called m.db checks that a matching name alone is not enough.
    fs::create_directories(home / "dir" / "m.db");

    struct Case {
        fs::path override_path;
        std::optional<fs::path> expected;
    };
    // An override may be the folder around "Engine Library", that folder itself, a folder holding
    // Database2, a folder holding m.db directly, or the m.db file. library.db has the same content
    // as the accepted files and is still refused because of its name.
    for (const auto& c : std::vector<Case>{
             {deep, m_db_in(deep)},
             {deep / LIBRARY_FOLDER_NAME, m_db_in(deep)},
             {home / "db2", home / "db2" / "Database2" / "m.db"},
             {home / "flat", home / "flat" / "m.db"},
             {home / "flat" / "m.db", home / "flat" / "m.db"},
             {home / "other" / "library.db", std::nullopt},
             {home / "dir", std::nullopt},
             {home / "nowhere", std::nullopt},
         }) {
        auto found = discover_db_path(c.override_path.string());
        EXPECT_EQ(found,
                  c.expected ? std::optional<std::string>(c.expected->string()) : std::nullopt)
            << c.override_path;
    }
    // Without an override only the home's own places count, so none of the databases made above is
    // found until one is put under Music.
    EXPECT_EQ(discover_db_path(), std::nullopt);
    touch(m_db_in(home / "Music"));
    EXPECT_EQ(discover_db_path(), m_db_in(home / "Music").string());
}

TEST(ReadOnly, NothingIsWrittenAndOddFolderNamesOpenTheRightFile) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    // SQLite would read "%41" as "A" and stop the path at "#" or "?" in a URI.
    const fs::path root = home / "Set #2 ?100%41";
    const fs::path db_path = m_db_in(root);
    EngineLibraryFixture f(db_path, schema_sql("4.0.0"));
    auto t = f.track({.title = "Only", .path = "only.mp3"});
    f.entry(f.playlist("List"), t);
    f.close();
    EngineHistoryFixture hf(db_path.parent_path() / HISTORY_DB_NAME);
    hf.play({.start_time = 1, .title = "Only"});
    hf.close();
    // The copies are taken after both fixtures are closed, so any difference at the end comes from
    // the reader and not from a late write of the fixtures.
    const auto m_before = fixtures::read_text_file(db_path);
    const auto hm_before = fixtures::read_text_file(db_path.parent_path() / HISTORY_DB_NAME);

    core::Db db = open_db(db_path.string());
    EXPECT_EQ(iter_tracks(db, db_path.string()).size(), 1u);
    EXPECT_EQ(iter_crates(db).size(), 1u);
    // The failing DELETE shows that the connection itself refuses writes, not merely that the
    // reader happens to make none.
    EXPECT_THROW(db.exec("DELETE FROM Track"), core::SqliteError);
    db.close();
    EXPECT_EQ(history_entries((db_path.parent_path() / HISTORY_DB_NAME).string()).size(), 1u);

    EXPECT_EQ(fixtures::read_text_file(db_path), m_before);
    EXPECT_EQ(fixtures::read_text_file(db_path.parent_path() / HISTORY_DB_NAME), hm_before);
    EXPECT_FALSE(fs::exists(db_path.string() + "-journal"));
    // Opening must not create a missing database, as SQLite does by default; it has to fail.
    EXPECT_THROW(open_db((home / "absent.db").string()), core::SqliteError);
}

}  // namespace
}  // namespace tavelo::engine_dj
