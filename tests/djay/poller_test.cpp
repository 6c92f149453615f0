// The now-playing poller: the first poll only primes it; each newer history item is reported
// once, also while another connection keeps appending items.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "djay/sample_library.h"
#include "fixtures/temp_dir.h"
#include "library/normalize.h"
#include "sources/djay/djay_now_playing.h"

using namespace tavelo;
using namespace tavelo::djay_test;

namespace {

TEST(DjayPoller, FirstPollPrimesThenEachNewItemOnce) {
    fixtures::TempDir dir;
    auto sample = write_sample_library(dir.path());
    djay::NowPlaying np(sample.db.string());
    auto latest = np.latest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->title, "Night Drive");  // the newest row, not the newest start time
    EXPECT_EQ(np.poll(), nullptr);

    fixtures::DjayFixture writer(sample.db);
    writer.history_item({.session = "s2",
                         .title = "Velvet",
                         .artist = "Ana",
                         .start = 2000,
                         .uuid = "01234567-89ab-cdef-0123-456789abcdef"});
    auto e = np.poll();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->display(), "Ana - Velvet");
    EXPECT_EQ(e->match_key(), library::make_match_key("Ana", "Velvet"));
    const auto* ref = dynamic_cast<const djay::EntryRef*>(e.get());
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->entry().uuid, "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(np.poll(), nullptr);  // reported once

    writer.history_item({.session = "s2", .title = "No Artist", .start = 2100});
    EXPECT_EQ(np.poll(), nullptr);  // an item without an artist is not a play
    writer.history_item({.session = "s2", .title = "Gone", .artist = "Lee", .start = 2200});
    writer.history_item({.session = "s2", .title = "Far", .artist = "Off", .start = 2300});
    e = np.poll();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->title(), "Far");  // only the newest of several
    EXPECT_EQ(np.checks(), 5);
}

TEST(DjayPoller, FirstItemAfterAnEmptyHistoryIsReported) {
    fixtures::TempDir dir;
    fixtures::DjayFixture writer(dir / "MediaLibrary.db");
    djay::NowPlaying np((dir / "MediaLibrary.db").string());
    EXPECT_EQ(np.poll(), nullptr);
    writer.history_item({.session = "s", .title = "First", .artist = "Kim", .start = 1});
    auto e = np.poll();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->title(), "First");
}

// djay's database library keeps the file in write-ahead-log mode while it runs; older files and
// copies use a rollback journal. The poller must see new rows in both.
class DjayPollerWhileWriting : public ::testing::TestWithParam<const char*> {};

TEST_P(DjayPollerWhileWriting, FollowsAWriterThatAppendsWhileItPolls) {
    fixtures::TempDir dir;
    auto sample = write_sample_library(dir.path());
    fixtures::DjayFixture(sample.db).db().exec(std::string("PRAGMA journal_mode=") + GetParam());
    djay::NowPlaying np(sample.db.string());
    np.poll();
    constexpr int kItems = 40;
    std::atomic<std::int64_t> last_written{0};
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        fixtures::DjayFixture f(sample.db);
        for (int i = 0; i < kItems; ++i)
            last_written = f.history_item({.session = "live",
                                           .title = "Song " + std::to_string(i),
                                           .artist = "Kim",
                                           .start = 3000.0 + i});
        writer_done = true;
    });
    std::vector<std::int64_t> seen;
    for (;;) {
        // A poll that begins after the last write must end on the last item.
        const bool was_done = writer_done;
        if (auto e = np.poll_entry()) seen.push_back(e->rowid);
        if (was_done) break;
    }
    writer.join();
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_EQ(seen.back(), last_written.load());
    EXPECT_EQ(np.poll(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, DjayPollerWhileWriting, ::testing::Values("delete", "wal"));

// A library restored from a backup or rewritten by djay lands at the same path as a new file.
TEST(DjayPoller, AFileReplacedAtThePathIsFollowed) {
    fixtures::TempDir dir, other;
    auto sample = write_sample_library(dir.path());
    djay::NowPlaying np(sample.db.string());
    EXPECT_EQ(np.poll(), nullptr);
    auto fresh = write_sample_library(other.path());
    fixtures::DjayFixture(fresh.db).history_item(
        {.session = "s9", .title = "After The Swap", .artist = "Ana", .start = 5000});
    std::filesystem::rename(fresh.db, sample.db);
    auto e = np.poll();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->title(), "After The Swap");
}

TEST(DjayPoller, MissingLibraryIsNotFound) {
    fixtures::TempDir dir;
    EXPECT_THROW(djay::NowPlaying((dir / "none.db").string()), library::NotFound);
}

}  // namespace
