// The export database reader: the file rekordbox 5.8.6 wrote to a stick, files of our own writer
// with the layouts that matter (string forms, wide name offsets, rows marked absent, a second
// row group, ordering of entries), and damaged copies (cut short, a looping or foreign page
// chain, a row index past the header, a bad page size), which must give a clear error or the
// rows that are sound, never a read past the buffer or an endless walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "devices/pdb/rekordbox_pdb.h"
#include "fixtures/pdb_fixture.h"

namespace tavelo::pdb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path testdata() {
    const char* env = std::getenv("TAVELO_TESTDATA");
    return env && *env ? fs::path(env) : fs::path(TAVELO_TESTDATA_DEFAULT);
}

std::vector<std::uint32_t> ids(std::span<const std::uint32_t> s) { return {s.begin(), s.end()}; }

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads everything the program reads from a file; what a damaged file may do is throw PdbError.
std::size_t read_all(const Bytes& file) {
    const auto pdb = read(file);
    std::size_t n = pdb.tracks().size() + pdb.artists().size() + pdb.albums().size() +
                    pdb.genres().size() + pdb.keys().size() + pdb.playlists().size() +
                    pdb.history().size();
    return n;
}

TEST(ExportPdb, ReadsTheStickRekordboxWrote) {
    const auto file = testdata() / "pdb" / "export.pdb";
    if (!fs::exists(file)) GTEST_SKIP() << "no real export.pdb: " << file << " is missing";
    const auto pdb = read(slurp(file));
    EXPECT_EQ(pdb.page_length(), 4096u);
    const auto tracks = pdb.tracks();
    const auto artists = pdb.artists();
    const auto keys = pdb.keys();
    ASSERT_EQ(tracks.size(), 6u);
    auto by_title = [&](const std::string& title) {
        auto t = std::find_if(tracks.begin(), tracks.end(),
                              [&](const PdbTrack& x) { return x.title == title; });
        EXPECT_NE(t, tracks.end()) << title;
        return t == tracks.end() ? PdbTrack{} : *t;
    };
    // As rekordbox shows them: the two demo tracks by Loopmasters in F minor, and four
    // untagged sound effects without a tempo.
    const auto demo1 = by_title("Demo Track 1");
    EXPECT_EQ(artists.at(demo1.artist_id), "Loopmasters");
    EXPECT_EQ(keys.at(demo1.key_id), "Fm");
    EXPECT_EQ(demo1.bpm, 128.0);
    EXPECT_EQ(demo1.duration_s, 172.0);
    EXPECT_EQ(demo1.file_path, "/Contents/Loopmasters/UnknownAlbum/Demo Track 1.mp3");
    EXPECT_EQ(demo1.date_added, "2022-04-09");
    EXPECT_EQ(by_title("Demo Track 2").bpm, 120.0);
    const auto siren = by_title("SIREN");
    EXPECT_EQ(siren.bpm, std::nullopt);
    EXPECT_EQ(siren.artist_id, 0u);
    EXPECT_EQ(siren.file_path, "/Contents/UnknownArtist/UnknownAlbum/SIREN.wav");

    // A folder holding a playlist, and a playlist at the top, both of the two demo tracks.
    const auto lists = pdb.playlists();
    ASSERT_EQ(lists.size(), 3u);
    auto list = [&](const std::string& name) {
        return *std::find_if(lists.begin(), lists.end(),
                             [&](const PdbPlaylist& p) { return p.name == name; });
    };
    EXPECT_TRUE(list("Folder").is_folder);
    EXPECT_EQ(list("Sub Playlist").parent_id, list("Folder").id);
    EXPECT_EQ(list("Playlist 1").parent_id, 0u);
    const std::vector<std::uint32_t> demos = {demo1.id, by_title("Demo Track 2").id};
    EXPECT_EQ(ids(list("Playlist 1").track_ids), demos);
    EXPECT_EQ(ids(list("Sub Playlist").track_ids), demos);
}

TEST(ExportPdb, ReadsBackWhatTheWriterWrote) {
    fixtures::PdbContents c;
    c.artists = {{1, "Âme"}, {2, std::string(140, 'a')}, {3, "Kerri Chandler"}};
    c.albums = {{7, "Rej"}};
    c.genres = {{1, "Deep House"}};
    c.keys = {{4, "8A"}};
    fixtures::StickTrack t;
    t.id = 11;
    t.title = "Rej (Dixon Edit) – 日本";
    t.artist_id = 1;
    t.album_id = 7;
    t.genre_id = 1;
    t.key_id = 4;
    t.bpm = 123.45;
    t.duration_s = 431;
    t.file_path = "/Contents/Âme/Rej.mp3";
    t.play_count = 9;
    t.date_added = "2021-03-14";
    fixtures::StickTrack silent = t;
    silent.id = 12;
    silent.bpm.reset();
    silent.duration_s.reset();
    c.tracks = {t, silent};
    c.playlists = {{5, 0, "Warm-up", false, 2, {12, 11, 12}}, {6, 0, "Sets", true, 1, {}}};
    c.history = {{9, "", {11}}, {3, "HISTORY 001", {12, 11}}};

    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide artist offsets" : "one-byte artist offsets");
        c.wide_artist_offsets = wide;
        const auto pdb = read(fixtures::write_pdb(c));
        const auto tracks = pdb.tracks();
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(tracks[0].title, t.title);  // UTF-16 string
        EXPECT_EQ(tracks[0].file_path, t.file_path);
        EXPECT_EQ(tracks[0].bpm, 123.45);
        EXPECT_EQ(tracks[0].duration_s, 431.0);
        EXPECT_EQ(tracks[0].play_count, 9u);
        EXPECT_EQ(tracks[0].date_added, "2021-03-14");
        EXPECT_EQ(tracks[1].bpm, std::nullopt);  // a tempo of 0 is none
        EXPECT_EQ(tracks[1].duration_s, std::nullopt);
        EXPECT_EQ(pdb.artists().at(1), "Âme");
        EXPECT_EQ(pdb.artists().at(2), std::string(140, 'a'));  // long ASCII string
        EXPECT_EQ(pdb.albums().at(7), "Rej");
        EXPECT_EQ(pdb.genres().at(1), "Deep House");
        EXPECT_EQ(pdb.keys().at(4), "8A");
        const auto lists = pdb.playlists();
        ASSERT_EQ(lists.size(), 2u);
        // Entries written last to first come back in entry order.
        EXPECT_EQ(ids(lists[0].track_ids), (std::vector<std::uint32_t>{12, 11, 12}));
        EXPECT_EQ(lists[0].sort_order, 2u);
        EXPECT_TRUE(lists[1].is_folder);
        // By list id; a list without a name row is named by its id.
        const auto history = pdb.history();
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[0].name, "HISTORY 001");
        EXPECT_EQ(ids(history[0].track_ids), (std::vector<std::uint32_t>{12, 11}));
        EXPECT_EQ(history[1].name, "9");
    }
}

TEST(ExportPdb, RowsOfSeveralGroupsAndAbsentRows) {
    fixtures::PdbContents c;
    c.page_length = 512;  // 17 artists fill a page: a second row group
    for (std::uint32_t i = 1; i <= 40; ++i) c.artists[i] = "A" + std::to_string(i);
    c.hide_every_second_artist = true;
    const auto file = fixtures::write_pdb(c);
    EXPECT_GT(fixtures::pdb_table_pages(file, T_ARTISTS).size(), 1u);
    const auto artists = read(file).artists();
    EXPECT_EQ(artists.size(), 20u);
    for (std::uint32_t i = 1; i <= 40; ++i) EXPECT_EQ(artists.contains(i), i % 2 == 1) << i;
}

// Entries stored out of order, split into several runs, with a repeated index or gaps between
// indexes: each list comes back in entry-index order, equal indexes by track id.
TEST(ExportPdb, EntriesComeInIndexOrderHoweverTheyAreStored) {
    fixtures::PdbContents c;
    for (std::uint32_t id : {5, 6, 7, 8, 9})
        c.playlists.push_back({id, 0, "L" + std::to_string(id)});
    c.playlist_entries = {{5, 4, 40}, {6, 1, 60}, {5, 1, 10}, {6, 9, 61}, {5, 2, 20},
                          {6, 4, 62}, {5, 2, 15}, {7, 1, 70}, {7, 2, 71}, {99, 1, 1},
                          {9, 3, 93}, {9, 1, 91}, {9, 4, 94}, {9, 2, 92}};
    c.history = {{4, "Friday", {}}};
    c.history_entries = {{4, 2, 41}, {2, 1, 21}, {4, 1, 40}};
    const auto pdb = read(fixtures::write_pdb(c));

    std::map<std::string, std::vector<std::uint32_t>> lists;
    for (const auto& p : pdb.playlists()) lists[std::string(p.name)] = ids(p.track_ids);
    const std::map<std::string, std::vector<std::uint32_t>> want = {
        {"L5", {10, 15, 20, 40}},  // two runs; indexes 1 to 4 but 2 twice and no 3
        {"L6", {60, 62, 61}},      // gaps between indexes
        {"L7", {70, 71}},          // already in order
        {"L8", {}},                // no entries
        {"L9", {91, 92, 93, 94}},  // 1 to 4, shuffled
    };
    EXPECT_EQ(lists, want);

    const auto history = pdb.history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].name, "2");
    EXPECT_EQ(ids(history[0].track_ids), (std::vector<std::uint32_t>{21}));
    EXPECT_EQ(history[1].name, "Friday");
    EXPECT_EQ(ids(history[1].track_ids), (std::vector<std::uint32_t>{40, 41}));
}

// Names whose rows are not in id order, and a later row with an id met before, which replaces
// the earlier one.
TEST(ExportPdb, ALaterNameRowReplacesAnEarlierOne) {
    fixtures::PdbContents c;
    c.genres = {{1, "House"}, {2, "Techno"}, {3, "Disco"}};
    auto file = fixtures::write_pdb(c);
    const auto page = fixtures::pdb_table_pages(file, T_GENRES).at(0);
    const auto rows = read(file).rows(T_GENRES);
    ASSERT_EQ(rows.size(), 3u);
    put32(file, page * 4096 + rows[0].pos, 5);  // ids 5, 2, 2
    put32(file, page * 4096 + rows[2].pos, 2);
    const auto genres = read(file).genres();
    EXPECT_EQ(genres.size(), 2u);
    EXPECT_EQ(genres.at(5), "House");
    EXPECT_EQ(genres.at(2), "Disco");
    EXPECT_FALSE(genres.contains(1));
    EXPECT_EQ(genres.name(3), "");
    EXPECT_THROW(genres.at(3), std::out_of_range);
}

// The texts of a result point into the file or into texts decoded for it; the result keeps both
// after the reader is gone, and a copy shares them.
TEST(ExportPdb, ResultsKeepTheirTextsAfterTheReaderIsGone) {
    fixtures::PdbContents c;
    c.artists = {{1, "Âme"}, {2, "Kerri Chandler"}};
    fixtures::StickTrack t;
    t.id = 1;
    t.title = "Rej – 日本";
    t.file_path = "/Contents/Rej.mp3";
    c.tracks = {t};
    c.playlists = {{5, 0, "Warm-up", false, 1, {1}}};
    PdbRows<PdbTrack> tracks;
    PdbNames artists;
    PdbRows<PdbPlaylist> lists;
    {
        const auto pdb = read(fixtures::write_pdb(c));
        tracks = pdb.tracks();
        artists = pdb.artists();
        lists = pdb.playlists();
    }
    const auto copy = tracks;
    tracks = {};
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].title, t.title);
    EXPECT_EQ(copy[0].file_path, t.file_path);
    EXPECT_EQ(artists.at(1), "Âme");
    EXPECT_EQ(artists.at(2), "Kerri Chandler");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].name, "Warm-up");
    EXPECT_EQ(ids(lists[0].track_ids), (std::vector<std::uint32_t>{1}));
}

TEST(ExportPdb, StringForms) {
    struct Case {
        Bytes page;
        std::size_t pos;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{0x0B, 'a', 'b', 'c', 'd'}, 0, "abcd"},       // short ASCII, 5 bytes in all
        {{0x03}, 0, ""},                               // short and empty
        {{0x40, 7, 0, 0, 'x', 'y', 'z'}, 0, "xyz"},    // long ASCII
        {{0x90, 8, 0, 0, 0x41, 0, 0xE9, 0}, 0, "Aé"},  // long UTF-16LE
        {{0x07, 'o', 0xFF}, 0, "o\xEF\xBF\xBD"},       // an undecodable byte
        {{0x05, 'q'}, 2, ""},                          // at the page's end: nothing
    };
    for (const auto& c : cases) EXPECT_EQ(read_string(c.page, c.pos), c.text);
    // Lengths past the page are damage, never a read past it.
    for (const Bytes& bad :
         {Bytes{0x0B, 'a'}, Bytes{0x40, 200, 0, 0, 'x'}, Bytes{0x90, 2, 0, 0}, Bytes{0x40, 9}}) {
        EXPECT_THROW(read_string(bad, 0), PdbError);
    }

    // The same forms in rows: a title with a byte that is not ASCII, an even short-form first
    // byte, and the forms rekordbox writes.
    fixtures::PdbContents c;
    fixtures::StickTrack t;
    t.id = 1;
    t.title = "Bad byte here";
    t.file_path = "Even form";
    t.date_added = std::string(140, 'd');  // long ASCII
    c.tracks = {t};
    c.artists = {{1, "Âme"}, {2, std::string(70, 'a')}};  // UTF-16; short, first byte 0x8F
    auto file = fixtures::write_pdb(c);
    auto at = [&](std::string_view text) {
        auto it = std::search(file.begin(), file.end(), text.begin(), text.end());
        EXPECT_NE(it, file.end()) << text;
        return static_cast<std::size_t>(it - file.begin());
    };
    file[at("Bad byte here") + 3] = 0xE9;
    file[at("Even form") - 1] &= 0xFE;  // the same length, the low bit clear
    const auto tracks = read(file).tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].title,
              "Bad\xEF\xBF\xBD"
              "byte here");
    EXPECT_EQ(tracks[0].file_path, "Even form");
    EXPECT_EQ(tracks[0].date_added, t.date_added);
    EXPECT_EQ(read(file).artists().at(1), "Âme");
    EXPECT_EQ(read(file).artists().at(2), std::string(70, 'a'));
}

TEST(ExportPdb, DamagedFilesGiveAnErrorOrTheSoundRows) {
    const auto good = fixtures::write_pdb(fixtures::generated_pdb(400));
    const auto whole = read(good).tracks().size();
    ASSERT_EQ(whole, 400u);
    const auto track_pages = fixtures::pdb_table_pages(good, T_TRACKS);
    ASSERT_GT(track_pages.size(), 3u);
    const std::size_t page = 4096;

    // Cut short anywhere: the header refuses, or the tables end at the last whole page.
    for (std::size_t cut = 0; cut < good.size(); cut += 1531) {
        Bytes part(good.begin(), good.begin() + cut);
        try {
            const auto tracks = read(part).tracks();
            EXPECT_LE(tracks.size(), whole);
        } catch (const PdbError& e) {
            EXPECT_NE(std::string(e.what()).find("export.pdb"), std::string::npos);
        }
    }

    // A page chain that loops back, or reaches a page of another table, ends the table there.
    Bytes loop = good;
    put32(loop, track_pages[1] * page + 12, track_pages[0]);
    auto looped = read(loop);
    EXPECT_LT(looped.tracks().size(), whole);
    EXPECT_GT(looped.tracks().size(), 0u);
    Bytes foreign = good;
    put32(foreign, track_pages[2] * page + 8, T_GENRES);
    EXPECT_LT(read(foreign).tracks().size(), whole);

    // A row count whose row index would run into the page header, and a row offset past the
    // page: errors that name the table.
    Bytes crowded = good;
    put32(crowded, track_pages[0] * page + 24, 0x1FFF);
    EXPECT_THROW(read(crowded).tracks(), PdbError);
    Bytes far = good;
    far[track_pages[0] * page + page - 6] = 0xFF;
    far[track_pages[0] * page + page - 5] = 0xFF;
    try {
        read(far).tracks();
        ADD_FAILURE() << "a row past its page was read";
    } catch (const PdbError& e) {
        EXPECT_STREQ(e.what(),
                     "export.pdb: a row of the tracks table reaches past the end of its page");
    }

    Bytes odd = good;
    put32(odd, 4, 3000);
    try {
        read(odd);
        ADD_FAILURE() << "a page size of 3000 was taken";
    } catch (const PdbError& e) {
        EXPECT_STREQ(e.what(), "not an export.pdb (page size 3000)");
    }
}

// Every seed (ours and the real files rekordbox wrote) and every input that ever made the
// fuzzer fail (fuzz/regressions) runs through the whole reader; under the sanitizer build this
// is what catches a read past the end. The real exportExt.pdb once did: it holds empty strings
// that the text check read as a block at a null address.
TEST(ExportPdb, FuzzInputsReplay) {
    const fs::path source(TAVELO_SOURCE_DIR);
    int files = 0;
    for (const auto& folder :
         {source / "fuzz/corpus/pdb", source / "fuzz/regressions/pdb", testdata() / "pdb"}) {
        if (!fs::exists(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (folder == testdata() / "pdb" && entry.path().extension() != ".pdb") continue;
            SCOPED_TRACE(entry.path().string());
            ++files;
            try {
                read_all(slurp(entry.path()));
            } catch (const PdbError&) {
            }
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace tavelo::pdb
