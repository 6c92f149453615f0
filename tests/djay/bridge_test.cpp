// The djay bridge: the built library, crates and their full names, play counts, the live lookup
// and the kind's descriptor.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "djay/sample_library.h"
#include "fixtures/temp_dir.h"
#include "library/kind.h"
#include "library/normalize.h"
#include "sources/djay/djay_engine_bridge.h"
#include "sources/kinds.h"

using namespace tavelo;
using namespace tavelo::djay_test;
namespace fs = std::filesystem;

namespace {

// Takes a sample library through the bridge and follows its tracks, crates, play counts and
// streaming titles into the engine's form. Whole-library tests write the sample file first and
// then build from its path, while crate names and play counts are tested on plain lists without a
// file. The last test reaches the same code through the kind's descriptor, in the order probe,
// resolve_path, build, history and watcher. Building prints to stdout, so successful builds run
// inside a capture; slurp compares the database bytes before and after one.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// For paths that are expected to build: an exception would skip the call that ends the capture.
// The test for a missing file therefore calls build itself.
std::unique_ptr<library::BridgedLibrary> quiet_build(const std::string& path) {
    testing::internal::CaptureStdout();
    auto lib = djay::build(true, path);
    testing::internal::GetCapturedStdout();
    return lib;
}

TEST(DjayBridge, BuildsTheLibraryAndLeavesTheFileAlone) {
    fixtures::TempDir dir;
    auto sample = write_sample_library(dir.path());
    const std::string before = slurp(sample.db);
    auto lib = quiet_build(sample.db.string());
    EXPECT_EQ(slurp(sample.db), before);

    // Gone's file is deleted (missing), Far's drive is not attached.
    ASSERT_EQ(lib->all_tracks().size(), 2u);
    // The missing track is counted among the offline ones too, so 2 offline includes the 1
    // missing. The report below separates them again: 2 - 1 = 1 on a drive that is not attached.
    EXPECT_EQ(lib->offline_tracks(), 2);
    EXPECT_EQ(lib->missing_tracks(), 1);
    auto night = lib->find(library::TrackKey(std::string(T_NIGHT)));
    ASSERT_TRUE(night);
    // Whole seconds: the stored 241.5 loses its fraction and is not rounded up.
    EXPECT_EQ(night->duration_s, 241);
    EXPECT_EQ(night->camelot, "12A");
    EXPECT_EQ(night->genre, "House");
    EXPECT_EQ(night->file_path, file_uri(sample.music / "Night Drive.mp3"));
    // History: Kim twice (in two sessions), Ana once (the re-cue and the unknown track do not
    // count).
    EXPECT_EQ(night->play_count, 2);
    EXPECT_EQ(lib->find(library::TrackKey(std::string(T_VELVET)))->play_count, 1);
    EXPECT_EQ(night->crates, std::vector<std::string>{"Gigs > Club [2024-05-01]"});

    // Streaming titles are kept apart from all_tracks, which stays at two, yet find still reaches
    // them by id.
    ASSERT_EQ(lib->streaming_tracks().size(), 1u);
    EXPECT_EQ(lib->streaming_tracks()[0]->id, library::TrackKey(std::string(S_CLOUD)));
    EXPECT_EQ(lib->streaming_tracks()[0]->duration_s, 200);
    EXPECT_TRUE(lib->find(library::TrackKey(std::string(S_CLOUD))));

    ASSERT_EQ(lib->all_crates().size(), 3u);
    EXPECT_EQ(lib->all_crates()[0].full_name, "Gigs");
    EXPECT_EQ(lib->all_crates()[2].full_name, "Ideas");
    // Only crates that hold kept tracks are listed here, so of the three in all_crates just the
    // Club one remains.
    ASSERT_EQ(lib->crates().size(), 1u);
    const auto& club = lib->crates()[0];
    EXPECT_EQ(club.name, "Club [2024-05-01]");
    EXPECT_EQ(club.full_name, "Gigs > Club [2024-05-01]");
    // Kept tracks only, in row order, repeats kept.
    EXPECT_EQ(club.track_ids,
              (std::vector<library::TrackKey>{std::string(T_NIGHT), std::string(T_VELVET),
                                              std::string(T_NIGHT)}));
    EXPECT_TRUE(lib->all_crates()[2].track_ids.empty());  // its one track is offline
    // The built library carries no history entries itself, although the play counts above were
    // taken from the history.
    EXPECT_TRUE(lib->history().empty());

    // The text up to the first blank line is compared in full, and 0.26 seconds is shown as 0.3s.
    // The sections after it are only searched for single lines.
    const std::string report = djay::library_report(*lib, 0.26);
    EXPECT_EQ(report.substr(0, report.find("\n\n")),
              "2 tracks, 0 never played (0%), 1 crates\n"
              "  (1 more on drives that aren't attached -- plug them in to use those)\n"
              "  (1 listed by your DJ software but not on the drive any more -- moved or deleted "
              "since)  (0.3s)");
    EXPECT_NE(report.find("--- crates ---"), std::string::npos);
    EXPECT_NE(report.find("  from observed history: 2 tracks with 1+ plays"), std::string::npos);
}

TEST(DjayBridge, NoFileIsNotFound) {
    fixtures::TempDir dir;
    const std::string gone = (dir / "gone.db").string();
    try {
        djay::build(true, gone);
        // Reached only when build returns. An exception of another type is not caught below and
        // fails the test as well.
        FAIL() << "built without a file";
    } catch (const library::NotFound& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the djay library file you picked isn't there any more: " + gone);
    }
}

TEST(DjayBridge, FullNamesWalkUpThroughParents) {
    using P = djay::DjayPlaylist;
    // A missing parent, the root's id and an id that no playlist has all end the walk, which
    // leaves A, R and O with their bare names. In the loop, X takes in Y and stops when it would
    // meet X again, giving "Y > X".
    std::vector<P> pls = {
        {"a", "A", std::nullopt}, {"b", "B", "a"},
        {"c", "C", "b"},          {"r", "R", "mediaItemPlaylist-root"},
        {"x", "X", "y"},  // a loop: x -> y -> x
        {"y", "Y", "x"},          {"o", "O", "nowhere"},
    };
    // A chain deeper than the walk goes.
    for (int i = 0; i < 40; ++i)
        pls.push_back({"d" + std::to_string(i), "D" + std::to_string(i),
                       i ? std::optional<std::string>("d" + std::to_string(i - 1)) : std::nullopt});
    auto crates = djay::build_crates(pls, {}, {});
    EXPECT_EQ(crates[0].full_name, "A");
    EXPECT_EQ(crates[2].full_name, "A > B > C");
    EXPECT_EQ(crates[3].full_name, "R");
    EXPECT_EQ(crates[4].full_name, "Y > X");
    EXPECT_EQ(crates[6].full_name, "O");
    const std::string deep = crates.back().full_name;
    EXPECT_EQ(deep.substr(0, 4), "D8 >");  // 32 names: D8 .. D39
    // The walk starts at the crate and goes up, so the cut drops the outermost names: 39 - 31 = 8
    // is the first one kept, and 32 names have 31 separators.
    EXPECT_EQ(std::count(deep.begin(), deep.end(), '>'), 31);
    EXPECT_EQ(crates[0].kind, "crate");
}

TEST(DjayBridge, PlayCountsSkipReCuesAcrossUnknownItems) {
    auto track = [](const char* id, const char* artist, const char* title) {
        return std::make_shared<library::EngineTrack>(
            library::EngineTrack{.id = std::string(id), .artist = artist, .title = title});
    };
    // Two tracks share a name: the later one takes the plays.
    const std::vector<library::TrackPtr> tracks = {
        track("a", "Kim", "One"), track("b", "Ana", "Two"), track("c", "KIM", "one")};
    auto item = [](std::optional<std::string> artist, std::optional<std::string> title) {
        return djay::DjayHistoryItem{0, {.title = title, .artist = artist}};
    };
    // Step by step: Kim/One counts for c; the unknown item is skipped without ending the run, so
    // kim/ONE is a re-cue; the item without an artist is skipped; Ana/Two counts for b; then Kim
    // and Ana count once more each.
    const auto counts = djay::observed_play_counts(
        {item("Kim", "One"), item("Nobody", "X"), item("kim", "ONE"), item(std::nullopt, "Two"),
         item("Ana", "Two"), item("Kim", "One"), item("Ana", "Two")},
        tracks);
    // The map holds no entry for "a" at all, not a zero, so a reader has to treat a missing id as
    // unplayed.
    EXPECT_EQ(counts, (std::unordered_map<std::string, std::int64_t>{{"c", 2}, {"b", 2}}));
}

TEST(DjayBridge, LiveLookupFindsStreamingTitlesOnly) {
    fixtures::TempDir dir;
    auto sample = write_sample_library(dir.path());
    // Artist and title are given in another case than stored; the match ignores it, and the title
    // returned is the library's own spelling.
    auto t = djay::live_lookup(sample.db.string(), "SKY", "cloud song");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, library::TrackKey(std::string(S_CLOUD)));
    EXPECT_EQ(t->title, "Cloud Song");
    // This track is in the library, but as a local one, so the lookup gives null.
    EXPECT_EQ(djay::live_lookup(sample.db.string(), "Kim", "Night Drive"), nullptr);
}

TEST(DjayKind, DescriptorFindsBuildsAndReadsHistory) {
    fixtures::TempDir home;
    const fs::path folder = home / "Music" / "djay" / "djay Media Library";
    fs::create_directories(folder);
    write_sample_library(folder);
    ASSERT_TRUE(sources::find_kind("djay"));
    const auto& kind = *sources::find_kind("djay");
    EXPECT_EQ(kind.name, "djay");
    EXPECT_FALSE(kind.uses_network);

    library::KindContext ctx{.home = home.path()};
    EXPECT_TRUE(kind.probe(ctx));
    const std::string path = kind.resolve_path(ctx);
    EXPECT_EQ(path, (folder / "MediaLibrary.db").string());
    // A home without a library: probe answers quietly with false, while resolve_path throws, so
    // probe is the one to ask first.
    library::KindContext elsewhere{.home = home / "nobody"};
    EXPECT_FALSE(kind.probe(elsewhere));
    EXPECT_THROW(kind.resolve_path(elsewhere), library::NotFound);

    testing::internal::CaptureStdout();
    auto lib = kind.build(ctx, path);
    auto history = kind.history(ctx, path);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lib->all_tracks().size(), 2u);
    // All four matched entries come back, including the re-cue that the play counts leave out.
    EXPECT_EQ(history.size(), 4u);
    EXPECT_EQ(kind.no_history_line, "no djay play history found - nothing to learn from yet");

    ASSERT_TRUE(kind.watcher);
    auto poller = kind.watcher->open(ctx, path);
    EXPECT_EQ(poller->poll(), nullptr);  // what was playing at start is not reported
    // The smallest possible play entry, made by hand, so the lookup, the log line and resolve are
    // tested without waiting for the poller.
    struct Entry : library::PlayEntry {
        std::string display() const override { return "Sky - Cloud Song"; }
        std::string artist() const override { return "Sky"; }
        std::string title() const override { return "Cloud Song"; }
    } entry;
    auto live = kind.watcher->live_lookup(ctx, path, entry);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->id, library::TrackKey(std::string(S_CLOUD)));
    EXPECT_EQ(kind.watcher->log(entry), "  djay: Sky - Cloud Song");
    // The entry names no deck, so the result is an empty string.
    EXPECT_EQ(library::deck_of(kind, entry), "");
    EXPECT_EQ(library::settle_s(kind, ctx), 0.0);
    library::TrackLookup lookup;
    // Answers for one key only, and only when artist and title went through make_match_key. The
    // entry says "Sky" and the key is made from "sky", so a hit also shows that case does not
    // matter.
    lookup.by_match_key = [](const std::string& key) -> std::optional<library::TrackKey> {
        if (key == library::make_match_key("sky", "cloud song")) return library::TrackKey("hit");
        return std::nullopt;
    };
    EXPECT_EQ(kind.watcher->resolve(lookup, entry), library::TrackKey("hit"));
}

}  // namespace
