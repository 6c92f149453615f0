// The master database reader against rekordbox's own file and against our encrypted fixtures:
// decryption, the -wal, and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "fixtures/rekordbox_fixture.h"
#include "fixtures/testdata.h"
#include "sources/rekordbox/master_db.h"
#include "sources/rekordbox/rekordbox_adapter.h"
#include "sources/rekordbox/wal_frames.h"

namespace tavelo::rekordbox {
namespace {

using fixtures::REKORDBOX_TEST_KEY;
namespace fs = std::filesystem;

// Opens encrypted databases with MasterDb and checks three things: the decrypted content is right,
// unusable files are refused with an exact message, and no more pages are decrypted than needed.
// The real database proves the format; the fixture writer supplies files that can be damaged,
// extended through the log or reopened. Tests follow the work through the image's counters, taking
// a reading, changing the database and comparing the difference. An image can be kept after its
// MasterDb is gone and used by the next open, so those counters carry on across objects.
const fs::path REAL_DB = fixtures::testdata_root() / "rekordbox6" / "master.db";

// Gives the 32 raw digest bytes, not hex, so the result suits comparing and not printing.
std::string _sha256_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char d[32];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(d), n);
}

std::vector<std::string> _titles(const std::vector<RekordboxTrack>& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks) out.push_back(t.title);
    return out;
}

TEST(RealFile, DecryptsEveryPageAndReadsThePlayableTracksWithoutWritingTheFile) {
    TAVELO_SKIP_WITHOUT_TESTDATA("rekordbox6/master.db");
    ASSERT_TRUE(fs::exists(REAL_DB)) << REAL_DB;
    const std::string before = _sha256_of(REAL_DB);
    {
        // Lives in its own block so that the database is closed before the file is hashed again.
        MasterDb db(REAL_DB, REKORDBOX_TEST_KEY);
        // One decryption for each page of the file, all done by the time the constructor returns.
        EXPECT_EQ(db.image().counters().pages_decrypted, fs::file_size(REAL_DB) / PAGE_SIZE);
        // SQLite walks the whole database for this and answers with a single row "ok" when its
        // structure holds, which a wrongly decrypted page would upset.
        auto st = db.db().prepare("PRAGMA integrity_check");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text(0), "ok");

        auto tracks = iter_tracks(db);
        EXPECT_THAT(_titles(tracks), ::testing::ElementsAre("Demo Track 1", "Demo Track 2"));
        EXPECT_EQ(tracks[0].bpm, 128.0);
        EXPECT_EQ(tracks[0].duration, 172.0);
        EXPECT_EQ(tracks[0].artist, "Loopmasters");
        EXPECT_EQ(tracks[1].bpm, 120.0);
        EXPECT_EQ(*tracks[0].file_path,
                  "C:/Users/dylan/Music/PioneerDJ/Demo Tracks/Demo Track 1.mp3");
        EXPECT_TRUE(history_entries(db).empty());
    }
    EXPECT_EQ(_sha256_of(REAL_DB), before);
}

TEST(RealFile, AWrongKeyIsRefusedWithOneLineNamingThePath) {
    TAVELO_SKIP_WITHOUT_TESTDATA("rekordbox6/master.db");
    const std::string wrong(64, '0');
    try {
        MasterDb db(REAL_DB, wrong);
        FAIL() << "opened with a wrong key";
    } catch (const RekordboxError& e) {
        EXPECT_EQ(std::string(e.what()),
                  REAL_DB.string() + " isn't a rekordbox library, or the key is wrong");
    }
}

// Supplies a folder and a path but creates no database; a test that needs one writes it first.
class Fixture : public ::testing::Test {
  protected:
    fixtures::TempDir dir;
    fs::path db_path = dir / "master.db";
};

// Damaged or foreign files are refused with a line naming the file; nothing is read from them.
TEST_F(Fixture, DamagedAndForeignFilesAreRefused) {
    fixtures::RekordboxWriter w(db_path);
    // Long artist names push the file past four pages, which the damage cases below need.
    for (int i = 0; i < 40; ++i)
        w.track({.id = std::to_string(i + 1),
                 .title = "Song " + std::to_string(i),
                 .artist = std::string(200, 'a' + i % 26)});
    w.write();
    std::ifstream in(db_path, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Guards the edits that follow: without a fourth page, the index used for flipped would run
    // past the end of the string.
    ASSERT_GE(good.size(), 4 * PAGE_SIZE);

    auto plain_sqlite = [&] {
        fs::path p = dir / "plain.sqlite";
        {
            // The inner block closes this database before its bytes are read back, so the copy is
            // complete.
            core::Db d(p.string(), core::Db::Mode::ReadWriteCreate);
            d.exec("CREATE TABLE t(x)");
        }
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    std::string flipped = good;
    // Pages are numbered from 1, so offset 3 * PAGE_SIZE starts page 4. Flipping one bit is enough
    // to fail that page's check while the earlier pages still pass.
    flipped[3 * PAGE_SIZE + 100] ^= 0x01;  // inside page 4's ciphertext
    struct Case {
        const char* name;
        std::string bytes;
        std::string key;
        std::string message;
    };
    const std::string path = db_path.string();
    // The first three cases share a message, since none of them yields a first page that the key
    // fits. The cut keeps two whole pages and 1000 bytes of the third, hence "page 3" in its
    // message.
    const std::vector<Case> cases = {
        {"wrong key", good, std::string(64, 'f'),
         path + " isn't a rekordbox library, or the key is wrong"},
        {"plain SQLite", plain_sqlite(), REKORDBOX_TEST_KEY,
         path + " isn't a rekordbox library, or the key is wrong"},
        {"empty", "", REKORDBOX_TEST_KEY, path + " isn't a rekordbox library, or the key is wrong"},
        {"cut inside a page", good.substr(0, 2 * PAGE_SIZE + 1000), REKORDBOX_TEST_KEY,
         path + " is cut short: it ends partway through page 3, so it isn't a whole rekordbox "
                "library"},
        {"damaged page", flipped, REKORDBOX_TEST_KEY,
         path + " is damaged: page 4 fails its integrity check"},
    };
    // The cases reuse one path, each overwriting the file left by the last, so the messages can be
    // built once from path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(db_path, std::ios::binary | std::ios::trunc) << c.bytes; }
        try {
            MasterDb db(db_path, c.key);
            // Records the failure and goes on, where FAIL() would return and leave the remaining
            // cases untried.
            ADD_FAILURE() << "opened";
        } catch (const RekordboxError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(Fixture, AMissingFileIsNotFound) {
    EXPECT_THROW(MasterDb(dir / "nothing.db", REKORDBOX_TEST_KEY), library::NotFound);
}

TEST_F(Fixture, CommittedLogFramesAreReadAndRefreshDecryptsOnlyWhatChanged) {
    fixtures::RekordboxWriter w(db_path);
    // Makes the database large enough that the limit of 4 pages further down tells a partial
    // refresh from a full one.
    for (int i = 1; i <= 300; ++i)
        w.track({.id = std::to_string(i),
                 .title = "Song " + std::to_string(i),
                 .artist = "Artist " + std::to_string(i % 17),
                 .folder_path = "/m/" + std::string(100, 'x')});
    w.write();
    w.start_wal();
    // Added after the log was started, so reading it back shows that committed log frames are laid
    // over the database file.
    w.track({.id = "1000", .title = "From the log"});
    w.write();

    MasterDb db(db_path, REKORDBOX_TEST_KEY);
    // A copy, not a reference, so it keeps the values from the open while the live counters move
    // on.
    const auto after_open = db.image().counters();
    auto tracks = iter_tracks(db);
    ASSERT_EQ(tracks.size(), 301u);
    EXPECT_EQ(tracks.back().title, "From the log");

    // Nothing changed: no page is decrypted.
    EXPECT_FALSE(db.refresh());
    EXPECT_EQ(db.image().counters().pages_decrypted, after_open.pages_decrypted);

    // One more row in the log: only the log's changed pages are decrypted, not the database.
    w.history("h1", "s1", "1000", "2024-05-01 21:00:00.000 +00:00");
    w.write();
    // True means the content changed, and queries made through db from here on see the new row.
    ASSERT_TRUE(db.refresh());
    const auto decrypted = db.image().counters().pages_decrypted - after_open.pages_decrypted;
    EXPECT_GT(decrypted, 0u);
    EXPECT_LE(decrypted, 4u);
    EXPECT_EQ(history_entries(db).size(), 1u);
    EXPECT_EQ(iter_tracks(db).size(), 301u);
    // The keys were derived at most once, at the open.
    EXPECT_EQ(db.image().counters().key_derivations, after_open.key_derivations);
    EXPECT_LE(after_open.key_derivations, 1u);
}

TEST_F(Fixture, ALogThatClaimsMorePagesThanItHoldsIsDamage) {
    fixtures::RekordboxWriter w(db_path);
    w.track({.id = "1", .title = "One"});
    w.write();
    w.start_wal();
    w.track({.id = "2", .title = "Two"});
    w.write();
    const fs::path wal = db_path.string() + "-wal";
    std::ifstream in(wal, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // Closed before the same file is truncated and written again below.
    in.close();
    // The last frame is the commit: give it a size of 2^31 pages.
    const std::size_t last = bytes.size() - (WAL_FRAME_HEADER_SIZE + PAGE_SIZE);
    // Bytes 4 to 7 of a frame header hold the database size in pages, high byte first. With 20
    // pages, 0x00000014 becomes 0x80000014, or 2147483668, so the message is matched on its
    // leading digits.
    bytes[last + 4] = 0x80;
    // In SQLite's log format a frame with a wrong checksum ends the valid part of the log, so
    // without this the edited commit would be ignored instead of refused.
    fixtures::rechecksum_wal(bytes);
    std::ofstream(wal, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    try {
        MasterDb db(db_path, REKORDBOX_TEST_KEY);
        FAIL() << "opened";
    } catch (const RekordboxError& e) {
        // The message names the log file, not the database beside it.
        EXPECT_THAT(e.what(),
                    ::testing::StartsWith(wal.string() + " is damaged: it claims 2147483"));
    }
}

TEST_F(Fixture, OpeningAgainReusesTheLastImageAndDecryptsOnlyWhatChanged) {
    fixtures::RekordboxWriter w(db_path);
    for (int i = 1; i <= 200; ++i)
        w.track({.id = std::to_string(i), .title = std::string(300, 't')});
    w.write();
    w.start_wal();
    w.write();
    std::uint64_t first = 0;
    { first = MasterDb(db_path, REKORDBOX_TEST_KEY).image().counters().pages_decrypted; }
    {
        MasterDb again(db_path, REKORDBOX_TEST_KEY);
        // The count was carried over with the kept image, so an equal number means this open
        // decrypted nothing.
        EXPECT_EQ(again.image().counters().pages_decrypted, first);
    }
    w.history("h1", "s1", "1", "2024-05-01 21:00:00.000 +00:00");
    w.write();
    std::uint64_t log_pages = 0;
    {
        MasterDb changed(db_path, REKORDBOX_TEST_KEY);
        // The total includes the first open, so subtracting first leaves the pages read for the
        // new history row.
        log_pages = changed.image().counters().pages_decrypted - first;
        EXPECT_GT(log_pages, 0u);
        EXPECT_LE(log_pages, 4u);
        EXPECT_EQ(history_entries(changed).size(), 1u);
    }
    // Another passphrase never gets the parked image.
    EXPECT_THROW(MasterDb(db_path, std::string(64, 'e')), RekordboxError);
    // Once dropped, an open decrypts everything again.
    MasterDb::drop_parked();
    // A fresh image starts counting from zero: the pages of the main file, plus the log pages
    // measured above.
    EXPECT_EQ(MasterDb(db_path, REKORDBOX_TEST_KEY).image().counters().pages_decrypted,
              fs::file_size(db_path) / PAGE_SIZE + log_pages);
}

}  // namespace
}  // namespace tavelo::rekordbox
