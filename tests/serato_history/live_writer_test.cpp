// Serato writes master.sqlite while the poller reads it. Here a second connection plays Serato:
// it stays open (so the -wal file stays), never checkpoints, and loads and finishes tracks
// between polls. File times are bumped explicitly instead of waiting for the clock to tick.
#include <gtest/gtest.h>

#include "history_db.h"
#include "sources/serato/history_bridge.h"

namespace tavelo::serato {
namespace {

using test_history::bytes_of;
using test_history::HistoryDb;
using test_history::Row;
using test_history::set_mtime;
using test_history::TempDir;

class LiveWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.path() / "master.sqlite";
        wal = path.string() + "-wal";
        serato = std::make_unique<HistoryDb>(path);
        serato->session(1, 1000);
        already_loaded = serato->add(load("Already Loaded", 1000, "1"));
        serato->checkpoint();  // the set-up rows are in the main file; what follows is not
    }
    void TearDown() override { close_all(); }

    static Row load(const char* title, std::int64_t start, const char* deck) {
        return Row{.artist = "Artist", .name = title, .start_time = start, .deck = deck};
    }

    // Serato touches its files; the test moves the -wal's time forward by a clear step.
    void touched_wal() { set_mtime(wal, 2'000'000'000.0 + 10.0 * ++_ticks); }

    // One poll, checking that it changed neither the database nor its write-ahead log.
    library::PlayEntryPtr poll_read_only(NowPlaying& np) {
        std::string db_before = bytes_of(path), wal_before = bytes_of(wal);
        library::PlayEntryPtr got = np.poll();
        EXPECT_EQ(bytes_of(path), db_before) << "the poller wrote to the database";
        EXPECT_EQ(bytes_of(wal), wal_before) << "the poller changed the write-ahead log";
        return got;
    }

    TempDir dir;
    std::filesystem::path path;
    std::string wal;
    std::unique_ptr<HistoryDb> serato;
    std::int64_t already_loaded = 0;

  private:
    int _ticks = 0;
};

TEST_F(LiveWriter, ReportsEachNewLoadOnceAndSeesTheLog) {
    NowPlaying np(path.string());
    std::vector<std::int64_t> reported;
    auto poll = [&] {
        library::PlayEntryPtr e = poll_read_only(np);
        if (e) reported.push_back(as_entry(*e)->id);
        return e;
    };

    // The priming read: the track loaded before the poller started is not news.
    EXPECT_FALSE(poll());
    EXPECT_EQ(np.checks(), 1);
    // Nothing changed on disk: no database work at all.
    EXPECT_FALSE(poll());
    EXPECT_EQ(np.checks(), 1);

    // Deck 2 loads a track. The write lands in the -wal file only.
    std::string main_file = bytes_of(path);
    std::int64_t second = serato->add(load("Second", 1200, "2"));
    EXPECT_EQ(bytes_of(path), main_file) << "the writer checkpointed; the test proves nothing";
    touched_wal();
    library::PlayEntryPtr e = poll();
    ASSERT_TRUE(e);
    ASSERT_TRUE(as_entry(*e));
    const Entry loaded_second = *as_entry(*e);
    const Entry* entry = &loaded_second;
    EXPECT_EQ(entry->id, second);
    EXPECT_EQ(entry->title, "Second");
    EXPECT_EQ(e->deck(), "2");
    EXPECT_EQ(entry->end_time, -1);
    EXPECT_FALSE(np.ended(*e));
    EXPECT_FALSE(poll());  // reported once

    // Serato finishes the first track: a change, but no new load.
    serato->finish(already_loaded, 1230, true);
    touched_wal();
    EXPECT_FALSE(poll());
    EXPECT_EQ(np.checks(), 3);
    Entry first = np.fresh(Entry{.id = already_loaded});
    EXPECT_EQ(first.end_time, 1230);
    EXPECT_TRUE(first.played);
    EXPECT_TRUE(np.ended(first));

    // A third load, then the second track ends; later touches without writes report nothing.
    std::int64_t third = serato->add(load("Third", 1500, "1"));
    touched_wal();
    e = poll();
    ASSERT_TRUE(e);
    EXPECT_EQ(as_entry(*e)->id, third);
    serato->finish(second, 1520, true);
    touched_wal();
    EXPECT_FALSE(poll());
    library::PlayEntryPtr second_now = np.fresh(std::make_shared<EntryRef>(*entry));
    EXPECT_EQ(as_entry(*second_now)->end_time, 1520);
    touched_wal();
    EXPECT_FALSE(poll());

    EXPECT_EQ(reported, (std::vector<std::int64_t>{second, third}));
    ASSERT_TRUE(np.latest());
    EXPECT_EQ(np.latest()->id, third);
    // The write-ahead log still holds Serato's writes: nothing was checkpointed behind its back.
    EXPECT_EQ(bytes_of(path), main_file);
}

TEST_F(LiveWriter, FreshAndEndedWhenTheEntryIsGoneOrOld) {
    NowPlaying np(path.string());
    Entry gone{.id = 999, .title = "gone"};
    EXPECT_EQ(np.fresh(gone).title, "gone");
    EXPECT_FALSE(np.ended(gone));
    // An ended entry that has dropped out of the eight newest is no longer reported as ended.
    serato->finish(already_loaded, 1100, true);
    for (int i = 0; i < 8; ++i) serato->add(load("later", 2000 + i, "2"));
    EXPECT_FALSE(np.ended(Entry{.id = already_loaded}));
    EXPECT_EQ(np.fresh(Entry{.id = already_loaded}).end_time, 1100);
}

TEST_F(LiveWriter, MissingFileIsQuietAndFirstPollAfterItAppearsPrimes) {
    TempDir other;
    auto later = (other.path() / "master.sqlite").string();
    NowPlaying np(later);
    EXPECT_FALSE(np.poll());
    EXPECT_EQ(np.checks(), 0);
    HistoryDb db(later);
    db.add(load("loaded before", 10, "1"));
    EXPECT_FALSE(np.poll());  // primes
    EXPECT_EQ(np.checks(), 1);
    db.add(load("new", 20, "2"));
    set_mtime(later + "-wal", 2'100'000'000.0);
    library::PlayEntryPtr e = np.poll();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->title(), "new");
}

// Serato (or a restore from a backup) may put a different file at the path while the poller
// holds a connection to the old one; a file cut short must not go on answering from the pages the
// connection still holds. Both are noticed on the next poll.
TEST_F(LiveWriter, AReplacedOrTruncatedFileIsReopenedOnTheNextPoll) {
    enum class Change { replaced, truncated };
    for (Change change : {Change::replaced, Change::truncated}) {
        SCOPED_TRACE(change == Change::replaced ? "replaced" : "truncated");
        if (!serato) SetUp();  // the second case starts on a fresh file
        NowPlaying np(path.string());
        EXPECT_FALSE(np.poll());  // primes on the old file
        // The writer closes its database as it does before it rewrites it.
        serato.reset();
        for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
        if (change == Change::replaced) {
            const auto fresh = dir.path() / "fresh.sqlite";
            {
                HistoryDb db(fresh);
                db.session(1, 1000);
                db.add(load("Already Loaded", 1000, "1"));
                db.add(load("After The Swap", 1300, "2"));
            }
            std::filesystem::rename(fresh, path);
            library::PlayEntryPtr e = np.poll();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->title(), "After The Swap");
        } else {
            std::filesystem::resize_file(path, 0);
            set_mtime(path, 2'200'000'000.0);
            EXPECT_THROW(np.poll(), std::runtime_error);
        }
        close_all();
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path.string() + suffix);
    }
}

// While Serato is not running there is no -wal file, and the reader opens the file immutable so
// that it leaves no -shm or -wal of its own. When Serato starts, its writes go to a new -wal that
// an immutable connection would never see: the next read reopens and sees them.
TEST_F(LiveWriter, AReaderOfAStoppedSeratoFollowsItOnceItStarts) {
    serato.reset();  // Serato quits: its last close checkpoints and removes the log
    ASSERT_FALSE(std::filesystem::exists(wal));
    ASSERT_EQ(recent(path.string()).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(wal));
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm"));

    core::Db started(path.string(), core::Db::Mode::ReadWriteCreate);
    started.exec("PRAGMA wal_autocheckpoint=0");
    started.exec(
        "INSERT INTO history_entry (artist, name, start_time, deck) "
        "VALUES ('Artist', 'Once Started', 1300, '2')");
    ASSERT_TRUE(std::filesystem::exists(wal));
    const auto now = recent(path.string());
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now.front().title, "Once Started");
}

}  // namespace
}  // namespace tavelo::serato
