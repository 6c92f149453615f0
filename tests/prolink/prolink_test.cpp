// The player-stick library: media shared by two players, one recording on two sticks, history
// plays, playlists that make crates and those that do not, the stick cache's save, load and
// signature, and the library command over the export.pdb rekordbox wrote to a real stick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures/pdb_fixture.h"
#include "sources/prolink/prolink_bridge.h"
#include "test_support.h"

namespace tavelo::prolink {
namespace {

namespace fs = std::filesystem;
using fixtures::PdbContents;
using serato::testing::TempDir;

fixtures::StickTrack track(std::uint32_t id, std::string title, std::uint32_t artist = 1,
                           double seconds = 300) {
    fixtures::StickTrack t;
    t.id = id;
    t.title = std::move(title);
    t.artist_id = artist;
    t.key_id = 1;
    t.genre_id = 1;
    t.bpm = 124;
    t.duration_s = seconds;
    t.file_path = "/Contents/" + t.title + ".mp3";
    return t;
}

PdbContents stick(std::vector<fixtures::StickTrack> tracks) {
    PdbContents c;
    c.artists = {{1, "Kerri Chandler"}, {2, "Âme"}};
    c.keys = {{1, "Fm"}};
    c.genres = {{1, "Deep House"}};
    c.tracks = std::move(tracks);
    return c;
}

std::map<std::string, std::int64_t> plays(const library::BridgedLibrary& lib) {
    std::map<std::string, std::int64_t> out;
    for (const auto& t : lib.all_tracks()) out[t->title] = t->play_count;
    return out;
}

TEST(StickLibrary, TracksCratesAndPlaysAcrossMedia) {
    auto a = stick({track(117, "Rain"), track(118, "Bar A"), track(119, "No Title Here")});
    a.tracks[2].title.clear();  // a row without a title is no track
    a.playlists = {{1, 0, "Warm-up", false, 1, {117, 118, 117}},
                   {2, 0, "Folder", true, 2, {117}},
                   {3, 0, "Only untitled", false, 3, {119}}};
    a.history = {{1, "HISTORY 001", {117, 117, 118, 117}}, {2, "HISTORY 002", {118, 999, 118}}};
    // The same recording (artist, title, length) under another id on another stick, in a
    // playlist of its own.
    auto b = stick({track(5, "Rain"), track(6, "Other")});
    b.playlists = {{1, 0, "Peak", false, 1, {5, 6}}, {2, 0, "Warm-up", false, 2, {6}}};
    const auto bytes_a = fixtures::write_pdb(a);
    const auto lib =
        build({{{1, 3}, bytes_a}, {{2, 3}, bytes_a}, {{3, 2}, fixtures::write_pdb(b)}});

    // Player 2 shares player 1's stick: nothing twice.
    ASSERT_EQ(lib->all_tracks().size(), 3u);
    EXPECT_EQ(lib->all_tracks()[0]->id.text(), "1-3:117");
    EXPECT_EQ(lib->all_tracks()[0]->camelot, "4A");
    EXPECT_EQ(lib->all_tracks()[0]->genre, "Deep House");
    EXPECT_EQ(lib->all_tracks()[2]->id.text(), "3-2:6");
    // Plays: Rain twice in a row counts once, then once more after Bar A; the unknown id 999
    // breaks the run, so Bar A counts twice in the second list. The shared stick's history
    // counts once.
    EXPECT_EQ(plays(*lib),
              (std::map<std::string, std::int64_t>{{"Rain", 2}, {"Bar A", 3}, {"Other", 0}}));
    ASSERT_TRUE(lib->stick_history);
    EXPECT_EQ(lib->stick_history->origin, "pioneer");
    ASSERT_EQ(lib->stick_history->lists.size(), 2u);
    const auto first = nlohmann::json::parse(lib->stick_history->lists[0]);
    EXPECT_EQ(first["label"], "USB stick");
    EXPECT_EQ(first["name"], "HISTORY 001");
    EXPECT_EQ(first["plays"].size(), 3u);

    // Crates: repeats dropped, folders and lists of no known track left out, the shared stick's
    // lists once; the second stick's "Peak" holds the first stick's Rain.
    std::map<std::string, std::vector<std::string>> crates;
    for (const auto& c : lib->all_crates())
        for (const auto& id : c.track_ids) crates[c.name].push_back(id.text());
    EXPECT_EQ(lib->all_crates().size(), 3u);
    EXPECT_EQ(crates["Warm-up"], (std::vector<std::string>{"1-3:117", "1-3:118", "3-2:6"}));
    EXPECT_EQ(crates["Peak"], (std::vector<std::string>{"1-3:117", "3-2:6"}));
    EXPECT_FALSE(crates.count("Folder"));
    EXPECT_FALSE(crates.count("Only untitled"));
}

TEST(StickLibrary, AChosenFileHasIdsOfMediumZero) {
    const auto lib = build({{{0, 0}, fixtures::write_pdb(stick({track(117, "Rain")}))}});
    ASSERT_EQ(lib->all_tracks().size(), 1u);
    EXPECT_EQ(lib->all_tracks()[0]->id.text(), "0:117");
    EXPECT_FALSE(lib->stick_history);
    EXPECT_TRUE(build({})->all_tracks().empty());
    EXPECT_THROW(build({{{1, 3}, {1, 2, 3}}}), std::runtime_error);
}

TEST(StickCache, SaveLoadAndSignature) {
    TempDir tmp;
    const fs::path root = tmp.path() / "prolink" / "sticks";
    const auto one = fixtures::write_pdb(stick({track(1, "Rain")}));
    const auto two = fixtures::write_pdb(stick({track(1, "Rain"), track(2, "Bar A")}));

    save({}, root);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(load(root).empty());
    EXPECT_TRUE(signature(root).empty());

    save({{{2, 3}, one}, {{1, 2}, two}}, root);
    EXPECT_FALSE(fs::exists(root.string() + ".new"));
    fs::create_directories(root / "p4-s3");  // no export.pdb: ignored
    fs::create_directories(root / "notes");
    const auto loaded = load(root);
    EXPECT_EQ(loaded, (StickMap{{{1, 2}, two}, {{2, 3}, one}}));
    const auto sig = signature(root);
    ASSERT_EQ(sig.size(), 2u);
    EXPECT_EQ(sig[0].first, "p1-s2");
    EXPECT_EQ(sig[1].first, "p2-s3");
    EXPECT_EQ(sig[0].second.size(), 40u);

    save({{{2, 3}, two}}, root);  // the stick in player 1 left, player 2's was replaced
    EXPECT_EQ(load(root), (StickMap{{{2, 3}, two}}));
    EXPECT_NE(signature(root), sig);

    EXPECT_TRUE(is_cache(root / ".." / "sticks", root));
    EXPECT_FALSE(is_cache(tmp.path(), root));
    EXPECT_FALSE(is_cache("", root));
}

fs::path testdata() {
    const char* env = std::getenv("TAVELO_TESTDATA");
    return env && *env ? fs::path(env) : fs::path(TAVELO_TESTDATA_DEFAULT);
}

// The library command over the stick rekordbox 5.8.6 exported: the file itself and the stick's
// folder both name it; the file is unchanged afterwards.
TEST(StickLibrary, LibraryCommandReadsARealStick) {
    const fs::path real = testdata() / "pdb" / "export.pdb";
    if (!fs::exists(real)) GTEST_SKIP() << "no real export.pdb: " << real << " is missing";
    TempDir home;
    const fs::path stick_root = home.path() / "USB";
    fs::create_directories(stick_root / "PIONEER" / "rekordbox");
    fs::copy_file(real, stick_root / "PIONEER" / "rekordbox" / "export.pdb");
    const auto before = serato::testing::file_digest(real);
    for (const fs::path& path : {real, stick_root}) {
        SCOPED_TRACE(path.string());
        const auto r = serato::testing::run_program({TAVELO_LIBRARY_BIN, "--kind", "prolink",
                                                     "--path", path.string(), "demo", "track", "2"},
                                                    home.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        for (const char* line :
             {"6 tracks, 6 never played (100%)", "  Playlist 1  (2 tracks)",
              "  Sub Playlist  (2 tracks)", "  Loopmasters - Demo Track 1  (128.0 BPM, 4A)",
              "  SIREN\n", "from: Loopmasters - Demo Track 2"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(serato::testing::file_digest(real), before);
    const auto gone = serato::testing::run_program(
        {TAVELO_LIBRARY_BIN, "--kind", "prolink", "--path", (home.path() / "nothing").string()},
        home.path());
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_NE(gone.err.find("No Pioneer export database at"), std::string::npos) << gone.err;
}

}  // namespace
}  // namespace tavelo::prolink
