/*
 * Writes small VirtualDJ home folders and audio files to a temporary directory, reads them back
 * through the adapter and compares the resulting tracks and crates. The database is read first;
 * songs it leaves without a title, tempo or length can be completed from their audio files, but
 * only when a FileCache is passed in. One test limits that cache's time with a fake clock to show
 * which songs are read first. Lists and playlists take a separate path, through iter_crates and
 * crate_paths.
 */
#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"
#include "sources/virtualdj/virtualdj_adapter.h"

namespace fs = std::filesystem;
using namespace tavelo::virtualdj;
using tavelo::fixtures::make_audio;
using tavelo::fixtures::TempDir;
using tavelo::fixtures::VdjHome;
using tavelo::fixtures::VdjSong;

namespace {

// Keeps lookups inside the temporary directory. These tests never create its Volumes folder, so
// drives mounted on the machine running them cannot change a result.
Places no_drives(const TempDir& dir) { return {dir / "user", {dir / "Volumes"}}; }

// Returns a pointer into the caller's vector, valid only while that vector is alive and unchanged.
// The first match wins, and null means no such title, so callers assert before they dereference.
const VDJRawTrack* by_title(const std::vector<VDJRawTrack>& tracks, const std::string& title) {
    for (const auto& t : tracks)
        if (t.title == title) return &t;
    return nullptr;
}

}  // namespace

TEST(VirtualDJAdapter, SongFieldsTempoLengthAndKey) {
    struct Case {
        VdjSong song;
        std::optional<double> bpm;
        std::optional<std::int64_t> duration;
        // An unknown key is an empty string, whereas an unknown tempo or length is an empty
        // optional.
        std::string camelot;
    };
    // The scan_bpm values are seconds per beat: 60 / 0.5 = 120 and 60 / 0.46875 = 128. A bpm of 0
    // counts as unknown and gives way to scan_bpm, while 128.456 is already a tempo and is rounded
    // to two decimals. Lengths that end in one half go to the even number, so 200.5 gives 200 and
    // 201.5 gives 202. A tag key beats the scanned key unless it is empty.
    const std::vector<Case> cases = {
        {{.title = "beat length", .bpm = "0", .scan_bpm = "0.5"}, 120.0, {}, ""},
        {{.title = "scan seconds", .scan_bpm = "0.46875"}, 128.0, {}, ""},
        {{.title = "rounded", .bpm = "128.456", .length = "200.5"}, 128.46, 200, ""},
        {{.title = "half up", .length = "201.5"}, {}, 202, ""},
        {{.title = "no numbers", .bpm = "x", .scan_bpm = "y", .length = "0"}, {}, {}, ""},
        {{.title = "bad length", .length = "long"}, {}, {}, ""},
        {{.title = "huge length", .length = "99999999999999999999999"}, {}, {}, ""},
        {{.title = "tag key", .key = "Am", .scan_key = "C"}, {}, {}, "8A"},
        {{.title = "scan key", .key = "", .scan_key = "C"}, {}, {}, "8B"},
        {{.title = "odd key", .key = "H#"}, {}, {}, ""},
    };
    TempDir dir;
    std::vector<VdjSong> songs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        VdjSong s = cases[i].song;
        // The row number makes every path, and so the expected id, different.
        s.path = "C:\\Music\\" + std::to_string(i) + ".mp3";
        songs.push_back(s);
    }
    tavelo::fixtures::write_vdj_database(dir / "database.xml", songs);
    auto tracks = iter_tracks(dir / "database.xml", nullptr, {}, no_drives(dir));
    // Rows are matched by position below, so the count must agree first; a song without usable
    // numbers still has to come back as a track.
    ASSERT_EQ(tracks.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(*cases[i].song.title);
        EXPECT_EQ(tracks[i].bpm, cases[i].bpm);
        EXPECT_EQ(tracks[i].duration_s, cases[i].duration);
        EXPECT_EQ(tracks[i].camelot, cases[i].camelot);
        EXPECT_EQ(tracks[i].id, local_id(songs[i].path));
        EXPECT_EQ(tracks[i].file_path, songs[i].path);
        EXPECT_FALSE(tracks[i].is_streaming);
    }
}

TEST(VirtualDJAdapter, SongsTheDatabaseLacksComeFromTheirFiles) {
    TempDir dir;
    make_audio(dir / "music" / "untagged.mp3", {.artist = "File Artist",
                                                .title = "File Title",
                                                .genre = "Dub",
                                                .key = "5A",
                                                .bpm = "140"});
    // The title differs from the database's on purpose, to show which of the two wins.
    make_audio(dir / "music" / "nolength.flac", {.title = "Other title", .bpm = "99"});
    make_audio(dir / "music" / "notitle.m4a", {.artist = "Only artist"});
    const std::string untagged = (dir / "music" / "untagged.mp3").string();
    const std::string nolength = (dir / "music" / "nolength.flac").string();
    // Of these seven songs, three survive with a cache: one titled by its file, one by the
    // database, and the titled streaming song. The m4a is dropped even then, because neither
    // source has a title for it.
    tavelo::fixtures::write_vdj_database(
        dir / "database.xml",
        {
            {.path = untagged, .size = "10", .tags = false},
            {.path = nolength, .size = "20", .title = "DB title", .genre = "Jazz", .bpm = "0"},
            {.path = (dir / "music" / "notitle.m4a").string(), .size = "30", .tags = false},
            {.path = "/nowhere/gone.mp3", .size = "40", .tags = false},
            {.path = "/nowhere/nosize.mp3", .size = std::nullopt, .tags = false},
            {.path = "td000111", .size = "50", .tags = false},  // streaming, untitled
            {.path = "td000222", .author = "Someone", .title = "Streamed"},
        });
    // Without a cache, the untitled songs are dropped.
    auto plain = iter_tracks(dir / "database.xml", nullptr, {}, no_drives(dir));
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].title, "DB title");
    // The database gives no length for this song, and without a cache none is taken from the file;
    // the cached run below gets 2.
    EXPECT_FALSE(plain[0].duration_s);

    FileCache cache(dir / "files.json");
    auto tracks = iter_tracks(dir / "database.xml", &cache, {}, no_drives(dir));
    ASSERT_EQ(tracks.size(), 3u);
    const VDJRawTrack* a = by_title(tracks, "File Title");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->artist, "File Artist");
    EXPECT_EQ(a->genre, "Dub");
    EXPECT_EQ(a->camelot, "5A");
    EXPECT_EQ(a->bpm, 140.0);
    EXPECT_EQ(a->duration_s, 2);
    // A titled song keeps its own title and genre; length and tempo come from the file.
    const VDJRawTrack* b = by_title(tracks, "DB title");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->genre, "Jazz");
    EXPECT_EQ(b->duration_s, 2);
    EXPECT_EQ(b->bpm, 99.0);
    const VDJRawTrack* s = by_title(tracks, "Streamed");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->is_streaming);
    EXPECT_EQ(s->file_path, "td000222");
    // Two untitled songs point to files under /nowhere, yet one failure is counted. They differ in
    // that only gone.mp3 has a size in the database.
    EXPECT_EQ(cache.failures().at("no such file"), 1);
}

TEST(VirtualDJAdapter, PlayedSongsAreReadFirst) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    std::vector<VdjSong> songs;
    for (int i = 0; i < 4; ++i) {
        auto f = dir / "music" / ("s" + std::to_string(i) + ".flac");
        make_audio(f, {.title = "S" + std::to_string(i)});
        // With no tags in the database, a song gets a title only if its file is read. Unread songs
        // drop out, so the size of the index shows how many reads took place.
        songs.push_back({.path = f.string(), .size = "1", .tags = false});
    }
    home.database(songs);
    // The played song is the last in the database, so plain database order would have read songs 0
    // and 1 instead.
    home.history("2026/12/20.m3u", {{.path = songs[3].path, .start = 1000}});
    // Time for two reads only: the played song is one of them.
    struct StepClock : tavelo::core::Clock {
        double now() const override { return 0; }
        // Time moves on by one at each call, so the result depends on how often the cache asks for
        // it, not on the speed of the machine. The counter is mutable because the method is const.
        double monotonic() const override { return ++t; }
        mutable double t = 0;
    } clock;
    FileCache cache(dir / "files.json", 2.5, clock);
    auto index =
        library_index({home.folder() / "database.xml"}, &cache, home.folder(), no_drives(dir));
    ASSERT_EQ(index.tracks.size(), 2u);
    EXPECT_TRUE(index.find(local_id(songs[3].path)));
    // Once the played song is done, the remaining read goes to the first song in database order.
    EXPECT_TRUE(index.find(local_id(songs[0].path)));
}

// Both a database cut off inside an attribute and a missing one must throw, so that neither can
// pass for an empty library.
TEST(VirtualDJAdapter, DamagedDatabaseIsAnError) {
    TempDir dir;
    tavelo::core::write_file_atomic(dir / "database.xml", "<VirtualDJ_Database><Song FilePath=");
    EXPECT_THROW(iter_tracks(dir / "database.xml"), std::runtime_error);
    EXPECT_THROW(iter_tracks(dir / "missing.xml"), std::runtime_error);
}

TEST(VirtualDJAdapter, CratesFromListsAndPlaylists) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    home.vdjfolder("Gigs/2026-12-20 Club.vdjfolder", {"E:\\a.mp3", "", "E:\\b.mp3"});
    // The third argument gives this list a filter. Such a list yields no crate, although it has a
    // path stored in it.
    home.vdjfolder("Smart.vdjfolder", {"E:\\a.mp3"}, "Genre is House");
    home.m3u("Warmup.m3u", {"#EXTM3U", "", "  E:\\c.mp3  ", "#EXTINF:1,x", "E:\\d.mp3"});
    home.m3u("Upper.M3U8", {"/Volumes/S/e.mp3"});
    tavelo::core::write_file_atomic(home.folder() / "Playlists" / "readme.txt", "E:\\x.mp3\n");
    tavelo::core::write_file_atomic(home.folder() / "MyLists" / "broken.vdjfolder", "<a><b>");

    auto crates = iter_crates(home.folder());
    // Six files were written. The filtered list, the text file and the malformed XML are skipped
    // without an error, and the upper-case M3U8 extension is accepted.
    ASSERT_EQ(crates.size(), 3u);
    EXPECT_EQ(crates[0].name, "2026-12-20 Club");
    EXPECT_EQ(crates[0].full_name, "Gigs/2026-12-20 Club");
    // The empty entry between the two songs is dropped.
    EXPECT_EQ(crates[0].paths, (std::vector<std::string>{"E:\\a.mp3", "E:\\b.mp3"}));
    EXPECT_EQ(crates[1].full_name, "Upper");  // sorted paths: "U" before "W"
    EXPECT_EQ(crates[2].paths, (std::vector<std::string>{"E:\\c.mp3", "E:\\d.mp3"}));
    EXPECT_FALSE(crate_paths(home.folder() / "MyLists" / "Smart.vdjfolder"));
    EXPECT_TRUE(iter_crates(std::nullopt).empty());
}
