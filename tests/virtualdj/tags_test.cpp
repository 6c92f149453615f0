/*
 * Checks the reading of audio tags and the cache kept over it. read_file_info reads one file and
 * returns its tags and length, or nothing plus a reason. FileCache looks results up by path and
 * size, reads what it lacks in prefetch within a time budget, and writes itself out on save, so
 * that a later FileCache on the same file can start from there. Reads are counted through
 * files_opened, a running total, so the tests compare it with a value taken beforehand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"
#include "sources/virtualdj/file_tags.h"

namespace fs = std::filesystem;
using namespace tavelo::virtualdj;
using tavelo::fixtures::AudioTags;
using tavelo::fixtures::make_audio;
using tavelo::fixtures::TempDir;

namespace {

// A monotonic clock that moves one second each time it is read.
class StepClock : public tavelo::core::Clock {
  public:
    double now() const override { return 1.7e9; }
    // The first reading is 1. The counter is mutable because the method is const, and atomic so
    // that several threads can read the clock.
    double monotonic() const override { return ++_t; }

  private:
    mutable std::atomic<int> _t{0};
};

// A file whose FLAC stream marker is overwritten: TagLib recognises the name, not the stream.
fs::path damaged_flac(const fs::path& file) {
    make_audio(file, {.title = "Never read"});
    std::string bytes = *tavelo::core::read_file(file);
    // Four bytes replace four, so the rest of the file keeps its offsets and just the marker is
    // wrong.
    bytes.replace(0, 4, "XXXX");
    tavelo::core::write_file_atomic(file, bytes);
    return file;
}

}  // namespace

TEST(VirtualDJTags, EachContainerIsReadByItsOwnTagNames) {
    TempDir dir;
    struct Case {
        std::string name;
        AudioTags tags;
        std::optional<double> bpm;
    };
    // The last value is the bpm expected after parsing: 127.456 is rounded to 127.46, the blanks
    // around 124 are ignored, and "fast" gives no value though the file is still read.
    const std::vector<Case> cases = {
        {"id3.mp3", {"MP3 Artist", "MP3 Title", "House", "8A", "127.456"}, 127.46},
        {"vorbis.flac", {"Flac Artist", "Flac Title", "Techno", "Am", "  124  "}, 124.0},
        {"atoms.m4a", {"M4A Artist", "Ärger Title", "Disco", "F#m", "118"}, 118.0},
        {"untagged.flac", {}, std::nullopt},
        {"no-number.mp3", {"A", "T", "", "", "fast"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_audio(dir / c.name, c.tags);
        std::string why;
        auto info = read_file_info(dir / c.name, &why);
        // Holds for the untagged file too: missing tags come back as empty strings, not as a
        // failure.
        ASSERT_TRUE(info) << why;
        EXPECT_EQ(info->artist, c.tags.artist);
        EXPECT_EQ(info->title, c.tags.title);
        EXPECT_EQ(info->genre, c.tags.genre);
        // The key is handed on as written: Am stays Am here and is not turned into 8A.
        EXPECT_EQ(info->key, c.tags.key);  // the freeform atom for M4A
        EXPECT_EQ(info->bpm, c.bpm);
        EXPECT_EQ(info->length, 2);  // two seconds of silence
    }
}

TEST(VirtualDJTags, UnreadableFilesGiveAReasonNeverACrash) {
    TempDir dir;
    // Repeated 0x55 bytes never form the run of eleven set bits that starts an MPEG frame, so only
    // the name says mp3.
    tavelo::core::write_file_atomic(dir / "noise.mp3", std::string(4096, '\x55'));
    tavelo::core::write_file_atomic(dir / "notes.txt", "not audio at all\n");
    tavelo::core::write_file_atomic(dir / "empty.m4a", "");
    damaged_flac(dir / "damaged.flac");
    for (const char* name :
         {"noise.mp3", "notes.txt", "empty.m4a", "damaged.flac", "missing.mp3"}) {
        SCOPED_TRACE(name);
        std::string why;
        EXPECT_FALSE(read_file_info(dir / name, &why));
        EXPECT_FALSE(why.empty());
    }
    std::string missing, damaged;
    read_file_info(dir / "missing.mp3", &missing);
    read_file_info(dir / "damaged.flac", &damaged);
    // The reason has to tell an absent file from a broken one.
    EXPECT_NE(missing, damaged);
}

TEST(VirtualDJTags, CacheIsWrittenWholeAndSparesUnchangedFilesOnTheNextStart) {
    TempDir dir;
    make_audio(dir / "a.mp3", {.artist = "A", .title = "One"});
    make_audio(dir / "b.flac", {.title = "Two", .bpm = "125"});
    damaged_flac(dir / "bad.flac");
    const std::vector<std::pair<std::string, std::string>> items = {
        {(dir / "a.mp3").string(), "100"},  {(dir / "b.flac").string(), ""},
        {(dir / "a.mp3").string(), "100"},  // a repeat is read once
        {(dir / "bad.flac").string(), "7"}, {(dir / "gone.mp3").string(), "5"},
    };
    const fs::path cache_file = dir / "data" / "virtualdj" / "files.json";
    const auto opened_before = files_opened();
    {
        FileCache cache(cache_file);
        cache.prefetch(items);
        // Five items but three opens: a.mp3 is listed twice, and gone.mp3 is not there to open,
        // yet it still counts as a failure.
        EXPECT_EQ(files_opened() - opened_before, 3);
        ASSERT_TRUE(cache.find((dir / "a.mp3").string(), "100"));
        EXPECT_EQ(cache.find((dir / "a.mp3").string(), "100")->title, "One");
        EXPECT_EQ(cache.find((dir / "b.flac").string(), "")->bpm, 125.0);
        EXPECT_EQ(cache.failures().size(), 2u);  // damaged, and not there
        cache.save();
    }
    // Nothing but the cache file is left in its folder.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(cache_file.parent_path())) left.push_back(e.path());
    // A temporary file left behind by save would show up here as a second entry.
    EXPECT_EQ(left, std::vector<fs::path>{cache_file});
    EXPECT_TRUE(nlohmann::json::parse(*tavelo::core::read_file(cache_file)).is_object());

    const auto opened_first = files_opened();
    FileCache again(cache_file);
    again.prefetch(items);
    EXPECT_EQ(files_opened(), opened_first);  // the damaged file is remembered too
    EXPECT_EQ(again.find((dir / "b.flac").string(), "")->title, "Two");
    EXPECT_EQ(again.failures().size(), 2u);  // the same reasons as the first start
    EXPECT_FALSE(again.dirty());

    // A file whose size changed is read again.
    again.prefetch({{(dir / "a.mp3").string(), "101"}});
    // The size passed in is part of the key, so "101" misses the entry stored under "100", even
    // though the file on disk is the same.
    EXPECT_EQ(files_opened(), opened_first + 1);
}

TEST(VirtualDJTags, DamagedCacheFileStartsEmptyAndIsReplaced) {
    TempDir dir;
    make_audio(dir / "a.m4a", {.title = "Atom"});
    const fs::path cache_file = dir / "files.json";
    tavelo::core::write_file_atomic(cache_file, "{\"half\": ");
    FileCache cache(cache_file);
    EXPECT_EQ(cache.size(), 0u);
    cache.prefetch({{(dir / "a.m4a").string(), "9"}});
    cache.save();
    auto doc = nlohmann::json::parse(*tavelo::core::read_file(cache_file));
    // An entry's key is the path, a bar and the size as it was passed in.
    EXPECT_EQ(doc[(dir / "a.m4a").string() + "|9"]["title"], "Atom");
    EXPECT_EQ(FileCache(cache_file).size(), 1u);
}

TEST(VirtualDJTags, OneBudgetForAllPrefetchesOfACache) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < 5; ++i) {
        auto f = dir / ("t" + std::to_string(i) + ".flac");
        make_audio(f, {.title = "T" + std::to_string(i)});
        items.emplace_back(f.string(), "1");
    }
    StepClock clock;
    FileCache cache(dir / "files.json", 2.5, clock);  // deadline 3.5: reads starting at 2 and 3
    // The first clock reading, 1, puts the deadline at 1 + 2.5 = 3.5. Two files start at 2 and 3;
    // the reading of 4 is too late, which leaves three skipped.
    cache.prefetch(items, 1);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find(items[0].first, "1"));
    EXPECT_TRUE(cache.find(items[1].first, "1"));
    EXPECT_EQ(cache.skipped_for_time(), 3);
    cache.prefetch(items, 1);  // the deadline has passed for good
    EXPECT_EQ(cache.size(), 2u);
    cache.save();

    // The next start reads what was skipped.
    FileCache next(dir / "files.json");
    next.prefetch(items);
    // Skipped files were not saved as failures, so two results from the cache and three fresh
    // reads make five.
    EXPECT_EQ(next.size(), 5u);
    EXPECT_EQ(next.skipped_for_time(), 0);

    // No budget at all: the cache alone.
    FileCache none(dir / "other.json", 0.0);
    const auto before = files_opened();
    none.prefetch(items);
    EXPECT_EQ(files_opened(), before);
    EXPECT_EQ(none.size(), 0u);
}
