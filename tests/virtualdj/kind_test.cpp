/*
 * Tests the virtualdj kind through the descriptor that find_kind returns: probe and resolve_path
 * find the folder, build, report and history read it, and the watcher turns new history lines into
 * plays and plays into tracks. Home supplies a temporary user folder with settings, a database and
 * one real audio file; /m/b.mp3 and /m/c.mp3 are named but never created. The last test needs no
 * folder, since resolve works on a TrackLookup made of lambdas.
 */
#include "library/kind.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"
#include "library/normalize.h"
#include "sources/kinds.h"
#include "sources/virtualdj/virtualdj_now_playing.h"

namespace fs = std::filesystem;
using tavelo::fixtures::make_audio;
using tavelo::fixtures::TempDir;
using tavelo::fixtures::VdjHome;
using tavelo::library::KindContext;

namespace {

struct Home {
    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order and destroyed in reverse.
    VdjHome home{dir / "user" / "VirtualDJ"};
    KindContext ctx;
    Home() {
        ctx.home = dir / "user";
        ctx.data_folder = dir / "data";
        home.settings(0);
        make_audio(dir / "m" / "a.mp3", {.artist = "Tagged", .title = "In File", .key = "Am"});
        // The entry for a.mp3 names no author or title, so "Tagged - In File" can only come from
        // the audio file written just before.
        home.database({{.path = (dir / "m" / "a.mp3").string(), .size = "1", .tags = false},
                       {.path = "/m/b.mp3", .author = "B", .title = "Bee", .length = "300"}});
        home.vdjfolder("2026-12-20 Club.vdjfolder",
                       {(dir / "m" / "a.mp3").string(), "/m/b.mp3", "/m/c.mp3"});
    }
};

}  // namespace

TEST(VirtualDJKind, DescriptorFindsBuildsAndReports) {
    Home h;
    const auto& kind = *tavelo::sources::find_kind("virtualdj");
    EXPECT_EQ(kind.name, "virtualdj");
    EXPECT_TRUE(kind.probe(h.ctx));
    EXPECT_EQ(kind.resolve_path(h.ctx), h.home.folder().string());
    KindContext other = h.ctx;
    other.home = h.dir / "nobody";
    EXPECT_FALSE(kind.probe(other));
    EXPECT_THROW(kind.resolve_path(other), tavelo::library::NotFound);
    other.path = (h.dir / "missing").string();
    EXPECT_THROW(kind.resolve_path(other), tavelo::library::NotFound);

    h.home.history("2026/12/20.m3u", {{.path = "/m/b.mp3", .start = 1000},
                                      {.path = (h.dir / "m" / "a.mp3").string(), .start = 1300}});
    auto lib = kind.build(h.ctx, h.home.folder().string());
    ASSERT_EQ(lib->all_tracks().size(), 1u);  // /m/b.mp3 is not on this computer
    const std::string report = kind.report(h.ctx, h.home.folder().string(), *lib, 0.1);
    EXPECT_NE(report.find("1 tracks, 0 never played"), std::string::npos) << report;
    EXPECT_NE(report.find("1 VirtualDJ database, 1 history files"), std::string::npos) << report;
    EXPECT_NE(report.find("--- crates ---"), std::string::npos);
    EXPECT_NE(report.find("--- play counts ---"), std::string::npos);

    auto history = kind.history(h.ctx, h.home.folder().string());
    // Both plays stay in the history, though build left /m/b.mp3 out of the tracks.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].display(), "Tagged - In File");
    EXPECT_EQ(history[1].camelot, "8A");
    // 1300 is where the next play starts and also 1000 plus the 300 s length in the database, so
    // both ways of working out the end agree.
    EXPECT_EQ(history[0].end_time, 1300.0);
}

TEST(VirtualDJKind, WatcherFollowsALineAppendedToTheNewestHistoryFile) {
    Home h;
    auto file = h.home.history("2026/12/20.m3u", {});
    const auto& w = *tavelo::sources::find_kind("virtualdj")->watcher;
    auto poller = w.open(h.ctx, h.home.folder().string());
    // This first look has to come before the append: it settles what was already there, so the
    // later line counts as new although its time stamp is long past.
    EXPECT_EQ(poller->poll(), nullptr);
    std::ofstream(file, std::ios::app) << "#EXTVDJ:<lastplaytime>1700000000</lastplaytime>\n"
                                       << (h.dir / "m" / "a.mp3").string() << "\n";
    auto e = poller->poll();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->display(), "Tagged - In File");  // the library's song, from the tag cache
    EXPECT_EQ(w.log(*e), "  virtualdj: Tagged - In File");
    EXPECT_EQ(tavelo::library::deck_of(*tavelo::sources::find_kind("virtualdj"), *e), "");

    // td0001 is not a file path and has no database entry, so live_lookup has to make the track
    // from the artist and title on the line above it.
    std::ofstream(file, std::ios::app) << "#EXTVDJ:<artist>Stream</artist><title>Live</title>\n"
                                       << "td0001\n";
    auto live = poller->poll();
    ASSERT_TRUE(live);
    auto t = w.live_lookup(h.ctx, h.home.folder().string(), *live);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id.text(), "live:" + tavelo::library::make_track_id("Stream", "Live", {}));
    EXPECT_EQ(t->display(), "Stream - Live");

    KindContext nobody = h.ctx;
    nobody.home = h.dir / "nobody";
    EXPECT_THROW(w.open(nobody, ""), tavelo::library::NotFound);
}

TEST(VirtualDJKind, ResolvesByTheLocalIdOfThePlayedPathFirst) {
    const auto& w = *tavelo::sources::find_kind("virtualdj")->watcher;
    using tavelo::library::TrackKey;
    const TrackKey known(tavelo::virtualdj::local_id("/Volumes/STICK/m/b.mp3"));
    tavelo::library::TrackLookup lookup;
    // Only one id is known here, while by_history answers for any entry, so getting known back
    // proves that the id was tried first.
    lookup.has = [&](const TrackKey& k) { return k == known; };
    lookup.by_history = [](const tavelo::library::PlayEntry&) { return TrackKey("by-history"); };
    auto entry = [](const std::string& path) {
        tavelo::virtualdj::VDJHistoryEntry e;
        e.title = "T";
        e.file_path = path;
        return tavelo::virtualdj::VDJPlayEntry(e);
    };
    // Both spellings reduce to m/b.mp3: the drive or volume goes, case is folded and backslashes
    // become slashes.
    EXPECT_EQ(w.resolve(lookup, entry("E:\\m\\B.mp3")), known);  // same file, other drive letter
    EXPECT_EQ(w.resolve(lookup, entry("E:\\m\\other.mp3")), TrackKey("by-history"));
}
