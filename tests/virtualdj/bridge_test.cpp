/*
 * Builds whole libraries from a made-up home folder and a made-up drive, and checks how songs,
 * crates and plays are joined. Fixture writes all the input in its constructor, and options()
 * points the build at it. Songs from both databases are merged by local id, and crate entries and
 * history plays are then resolved through the same ids. The other tests cover the cache kept
 * between builds, history completed from the library, and the errors for an absent or damaged
 * database.
 */
#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"
#include "library/normalize.h"
#include "sources/virtualdj/virtualdj_bridge.h"

namespace fs = std::filesystem;
using namespace tavelo::virtualdj;
using tavelo::fixtures::make_audio;
using tavelo::fixtures::TempDir;
using tavelo::fixtures::VdjHome;
using tavelo::fixtures::VdjSong;
using tavelo::library::TrackKey;

namespace {

// A home folder with its own database and a drive, written under Windows as E:, mounted here
// at <dir>/Volumes/STICK.
struct Fixture {
    // Must stay the first member: the members below are initialised from it in order of
    // declaration, and it is destroyed after them.
    TempDir dir;
    Places places{dir / "user", {dir / "Volumes"}};
    VdjHome home{dir / "user" / "VirtualDJ"};
    fs::path stick = dir / "Volumes" / "STICK";
    fs::path music = dir / "music";

    std::string local(const std::string& name) const { return (music / name).string(); }

    Fixture() {
        home.settings();
        make_audio(music / "untagged.mp3",
                   {.artist = "File Artist", .title = "From The File", .key = "Am", .bpm = "126"});
        make_audio(music / "dup1.flac", {.title = "Twin"});
        make_audio(music / "dup2.flac", {.title = "Twin"});
        make_audio(stick / "Music" / "drive.m4a", {.artist = "Drive", .title = "Atom Song"});
        // One byte that is no real audio is enough here, since the database describes this song
        // and the file only has to exist.
        tavelo::core::write_file_atomic(music / "plain.mp3", "x");
        home.database({
            {.path = local("plain.mp3"),
             .author = "A",
             .title = "Plain",
             .bpm = "124",
             .length = "300"},
            {.path = local("untagged.mp3"), .size = "77", .tags = false},
            {.path = local("dup1.flac"), .author = "Same", .title = "Twin", .length = "241"},
            {.path = local("dup2.flac"), .author = "Same", .title = "Twin", .length = "242"},
            {.path = "/nowhere/Gone.mp3", .title = "Gone", .length = "200"},
            {.path = "td000123", .author = "Stream", .title = "Streamed"},
        });
        // The drive's database names its songs by the Windows letter, while the real file lies
        // under the mount folder. The build has to translate the one into the other; missing.mp3
        // is never created.
        tavelo::fixtures::write_vdj_database(
            stick / "VirtualDJ" / "database.xml",
            {{.path = "E:\\Music\\drive.m4a", .size = "5", .tags = false},
             {.path = "E:\\Music\\missing.mp3", .title = "Not On Stick", .length = "100"}});
        // The second twin is listed before the first, and the last path is in no database, so the
        // crate has to cope with a merged id, a repeat and an unknown song.
        home.vdjfolder("2026-12-20 Club.vdjfolder",
                       {local("plain.mp3"), local("dup2.flac"), local("dup1.flac"),
                        "E:\\Music\\drive.m4a", "/elsewhere/unknown.mp3"});
        home.m3u("Sub/Warmup.m3u", {"#EXTM3U", local("plain.mp3")});
        home.history("2026/12/20.m3u",
                     {{.path = local("plain.mp3"), .start = 1000},
                      {.path = local("plain.mp3"), .start = 1100},  // the same track again
                      {.path = "E:\\Music\\drive.m4a", .start = 1200},
                      {.path = local("plain.mp3"), .start = 1300},
                      {.path = local("dup2.flac"), .start = 1400}});
    }

    // The override names only the home folder; the drive is found through places. The data folder
    // lies in the temporary directory too, so cached data from elsewhere plays no part.
    BuildOptions options() const {
        BuildOptions o;
        o.override = home.folder().string();
        o.data_folder = dir / "data";
        o.places = places;
        return o;
    }
};

// Searches all_tracks() only, which leaves out streaming songs, and returns null when no title
// matches.
tavelo::library::TrackPtr by_title(const tavelo::library::BridgedLibrary& lib,
                                   const std::string& title) {
    for (const auto& t : lib.all_tracks())
        if (t->title == title) return t;
    return nullptr;
}

// Everything a library shows, as one text, to compare two builds.
std::string describe(const tavelo::library::BridgedLibrary& lib) {
    // Tracks and crates are written in the order the library lists them, so two builds that differ
    // only in order also compare as different.
    std::string out = lib.report() + "\n";
    for (const auto& t : lib.all_tracks_including_streaming()) {
        out += t->id.text() + " " + t->display() + " " + t->genre + " " + t->camelot + " " +
               (t->bpm ? std::to_string(*t->bpm) : "-") + " " +
               (t->duration_s ? std::to_string(*t->duration_s) : "-") + " " +
               std::to_string(t->play_count) + " " + t->file_path.value_or("") + "\n";
    }
    for (const auto& c : lib.all_crates()) {
        out += c.full_name + ":";
        for (const auto& id : c.track_ids) out += " " + id.text();
        out += "\n";
    }
    return out;
}

}  // namespace

TEST(VirtualDJBridge, BuildsTheLibraryFromHomeAndDrive) {
    Fixture f;
    // Kept to show at the end of the test that a build leaves the user's database as it was.
    const std::string db_before = *tavelo::core::read_file(f.home.folder() / "database.xml");
    BuildStats stats;
    auto lib = build(f.options(), &stats);
    EXPECT_EQ(stats.databases, 2);

    // Home songs, the drive's song at its mount point now, one of the twins.
    ASSERT_EQ(lib->all_tracks().size(), 4u);
    auto drive = by_title(*lib, "Atom Song");
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->id, TrackKey(local_id("E:\\Music\\drive.m4a")));
    // The id ignores the drive letter and the mount name, so a song keeps its identity when the
    // drive appears under another one.
    EXPECT_EQ(drive->id, TrackKey(local_id("/Volumes/OTHER/Music/drive.m4a")));
    EXPECT_EQ(drive->file_path, (f.stick / "Music" / "drive.m4a").string());
    EXPECT_EQ(drive->artist, "Drive");

    auto from_file = by_title(*lib, "From The File");
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->artist, "File Artist");
    EXPECT_EQ(from_file->camelot, "8A");
    EXPECT_EQ(from_file->bpm, 126.0);
    EXPECT_EQ(from_file->duration_s, 2);

    // The twins share artist, title and duration bucket: the first is kept and the second's id
    // finds it, in the track map and in crates.
    auto twin = by_title(*lib, "Twin");
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->id, TrackKey(local_id(f.local("dup1.flac"))));
    // Both sides are pointers, so this checks that the second id leads to the very same track and
    // not to an equal copy.
    EXPECT_EQ(lib->find(TrackKey(local_id(f.local("dup2.flac")))), twin);

    ASSERT_EQ(lib->all_crates().size(), 2u);
    const auto& club = lib->all_crates()[0];
    EXPECT_EQ(club.full_name, "2026-12-20 Club");
    // Five entries become three: dup2 turns into the kept twin, dup1 then repeats it and is
    // dropped, and the unknown path is left out.
    EXPECT_EQ(club.track_ids,
              (std::vector<TrackKey>{local_id(f.local("plain.mp3")), twin->id, drive->id}));
    EXPECT_EQ(lib->all_crates()[1].full_name, "Sub/Warmup");
    ASSERT_EQ(lib->crates().size(), 1u);  // the dated gig is curated, the warm-up is not
    EXPECT_EQ(twin->crates, std::vector<std::string>{"2026-12-20 Club"});

    // Plays: a track repeated back to back counts once; the twin's play counts for the kept one.
    EXPECT_EQ(by_title(*lib, "Plain")->play_count, 2);
    // The play was logged under the E: path and still reaches the track at its mount point,
    // through the shared id.
    EXPECT_EQ(drive->play_count, 1);
    EXPECT_EQ(twin->play_count, 1);
    EXPECT_EQ(from_file->play_count, 0);

    // Not on disk: Gone and the stick's missing song; the streaming song is listed apart.
    EXPECT_EQ(lib->missing_tracks(), 2);
    ASSERT_EQ(lib->streaming_tracks().size(), 1u);
    EXPECT_EQ(lib->streaming_tracks()[0]->file_path, "td000123");

    EXPECT_EQ(*tavelo::core::read_file(f.home.folder() / "database.xml"), db_before);
    EXPECT_TRUE(fs::exists(f.dir / "data" / "virtualdj" / "files.json"));
}

TEST(VirtualDJBridge, SecondBuildReadsNoUnchangedFileAndGivesTheSameLibrary) {
    Fixture f;
    // Has the size the database will state but no readable audio, so it stands for a file whose
    // reading fails.
    tavelo::core::write_file_atomic(f.music / "broken.mp3", std::string(2048, 'z'));
    auto songs_plus_broken = f.options();
    tavelo::fixtures::write_vdj_database(
        f.dir / "user" / "VirtualDJ" / "database.xml",
        {{.path = f.local("untagged.mp3"), .size = "77", .tags = false},
         {.path = f.local("broken.mp3"), .size = "2048", .tags = false},
         {.path = f.local("plain.mp3"), .author = "A", .title = "Plain", .length = "300"}});
    BuildStats first_stats, second_stats;
    // The counter runs on across builds and tests, so only differences between two readings mean
    // anything.
    const auto before = files_opened();
    auto first = build(songs_plus_broken, &first_stats);
    const auto after_first = files_opened();
    EXPECT_EQ(after_first - before, 3);  // untagged, broken, the drive's song
    auto second = build(songs_plus_broken, &second_stats);
    // This covers the broken file as well: its failure is remembered and not tried again.
    EXPECT_EQ(files_opened(), after_first);
    EXPECT_EQ(describe(*first), describe(*second));
    // The second run must still report the unreadable file, although it never opened it.
    EXPECT_EQ(first_stats.unreadable, second_stats.unreadable);
    EXPECT_EQ(first_stats.unreadable.size(), 1u);

    // A changed file (its size in the database changed) is read again.
    tavelo::fixtures::write_vdj_database(
        f.dir / "user" / "VirtualDJ" / "database.xml",
        {{.path = f.local("untagged.mp3"), .size = "78", .tags = false}});
    build(songs_plus_broken);
    // The file on disk has not been touched; the new size of 78 in the database is enough to make
    // the cached entry stale. The drive's song is unchanged and is not opened again.
    EXPECT_EQ(files_opened(), after_first + 1);
}

TEST(VirtualDJBridge, HistoryForCompletesEntriesFromTheLibrary) {
    Fixture f;
    auto entries = history_for(f.options());
    // All five plays are kept here, including the one repeated back to back that the play count
    // leaves out.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].display(), "A - Plain");
    EXPECT_EQ(entries[0].bpm, 124.0);
    EXPECT_EQ(entries[2].display(), "Drive - Atom Song");
    EXPECT_EQ(entries[2].duration_s, 2);
    // The plays start between 1000 and 1400, close enough to form one set.
    EXPECT_EQ(entries[0].session_id, "vdj-0");
}

TEST(VirtualDJBridge, NoDatabaseIsNotFound) {
    TempDir dir;
    BuildOptions o;
    // An empty user folder and no mount folders keep the search from finding a real VirtualDJ
    // installation.
    o.places = {dir / "user", {}};
    struct Case {
        std::optional<std::string> override;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "No VirtualDJ database found on this machine"},
        {(dir / "nothing").string(),
         "No VirtualDJ database found at " + (dir / "nothing").string()},
    };
    for (const auto& c : cases) {
        o.override = c.override;
        try {
            build(o);
            // Without this, a build that returned normally would pass unnoticed. It does not end
            // the test, so the next case still runs.
            ADD_FAILURE() << "expected NotFound";
        } catch (const tavelo::library::NotFound& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    tavelo::core::write_file_atomic(dir / "database.xml", "<VirtualDJ_Database><Song");
    // The override may name a database file directly, not just a folder. This one exists but is
    // cut short, and the build must throw instead of returning an empty library.
    o.override = (dir / "database.xml").string();
    EXPECT_THROW(build(o), std::runtime_error);
}
