// rekordbox as a library kind, through its descriptor only.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "fixtures/rekordbox_fixture.h"
#include "library/now_playing.h"
#include "sources/kinds.h"
#include "sources/rekordbox/rekordbox_adapter.h"

namespace tavelo::rekordbox {
namespace {

namespace fs = std::filesystem;

// Exercises rekordbox the way the rest of the program reaches it: the descriptor is looked up by
// name, and probing, path lookup, building, history and the watcher are called through it. ctx()
// makes the context those calls take, with an optional picked path and setting overrides, while
// install() writes the database and the settings file that leads to it. Until install() has run,
// the temporary home holds no library to find, and one test relies on that order.
class Kind : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference kind
    // without checking it.
    void SetUp() override { ASSERT_TRUE(kind); }

    library::KindContext ctx(std::optional<std::string> path = {},
                             std::map<std::string, std::string> settings = {}) {
        library::KindContext c;
        c.path = std::move(path);
        c.home = home.path();
        // Looks for an override first, then the default the kind declares, then gives an empty
        // string for an undeclared name. The overrides are captured by copy and outlive this call,
        // but kind is reached through this, so the context must not outlive the fixture.
        c.setting = [settings, this](std::string_view name) {
            if (auto it = settings.find(std::string(name)); it != settings.end()) return it->second;
            for (const auto& s : kind->settings)
                if (s.name == name) return s.default_value;
            return std::string();
        };
        return c;
    }
    // rekordbox installed under the home folder, its agent naming the database.
    void install() {
        w.write();
        const fs::path options = pioneer_app_dir(home.path()) / AGENT_OPTIONS;
        fs::create_directories(options.parent_path());
        // The path recorded here is what resolve_path() returns when no path was picked.
        std::ofstream(options) << R"({"options":[["db-path",")" << w.path().string() << R"("]]})";
    }

    // Must stay above w, whose path is built from it; destruction runs in reverse, so w goes
    // before the folder.
    fixtures::TempDir home;
    fixtures::RekordboxWriter w{home / "rb" / "master.db"};
    const library::KindDescriptor* kind = sources::find_kind("rekordbox");
};

TEST_F(Kind, DeclaresItsSettingsAndComesAfterSerato) {
    const auto& kinds = sources::all_kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0]->name, "serato");
    EXPECT_EQ(kind->display_name, "Rekordbox");
    std::map<std::string, const library::KindSetting*> by_name;
    // Bound by reference so that the stored addresses point into kind->settings and not at a loop
    // copy.
    for (const auto& s : kind->settings) by_name[s.name] = &s;
    // Checked before indexing, because operator[] on a map would insert a null pointer for a
    // missing name and the next line would dereference it.
    ASSERT_TRUE(by_name.count("REKORDBOX_KEY"));
    EXPECT_TRUE(by_name["REKORDBOX_KEY"]->secret);
    EXPECT_EQ(by_name["REKORDBOX_KEY"]->default_value, fixtures::REKORDBOX_TEST_KEY);
    ASSERT_TRUE(by_name.count("REKORDBOX_LOAD_TIMEOUT_S"));
    EXPECT_EQ(kind->load_timeout_s(ctx()), 30.0);
    // The override replaces the declared default, which gave 30.0 on the line before.
    EXPECT_EQ(kind->load_timeout_s(ctx({}, {{"REKORDBOX_LOAD_TIMEOUT_S", "4.5"}})), 4.5);
    // check() returns the complaint as text, and an empty string means the value is accepted.
    EXPECT_NE(by_name["REKORDBOX_LOAD_TIMEOUT_S"]->check("soon"), "");
    EXPECT_EQ(by_name["REKORDBOX_LOAD_TIMEOUT_S"]->check("12"), "");
}

TEST_F(Kind, FindsBuildsAndReadsTheHistoryOfTheInstalledLibrary) {
    // These two have to run before install(), while the home is still empty.
    EXPECT_FALSE(kind->probe(ctx()));
    EXPECT_THROW(kind->resolve_path(ctx()), library::NotFound);
    w.track({.id = "1", .title = "One", .folder_path = "X:/one.mp3"});
    w.track({.id = "2", .title = "Two", .folder_path = "X:/two.mp3"});
    w.history("h1", "s1", "1", "2024-05-01 21:00:00.000 +00:00");
    w.history("h2", "s1", "2", "2024-05-01 21:04:00.000 +00:00");
    install();
    EXPECT_TRUE(kind->probe(ctx()));
    // A picked path that doesn't exist is not replaced by the installed library, which is present
    // by now.
    EXPECT_FALSE(kind->probe(ctx((home / "gone.db").string())));
    EXPECT_EQ(kind->resolve_path(ctx()), w.path().string());

    // The library command passes an empty path for the usual place.
    auto lib = kind->build(ctx(), "");
    EXPECT_EQ(lib->all_tracks().size(), 2u);
    EXPECT_EQ(lib->find(library::TrackKey("1"))->play_count, 1);
    EXPECT_EQ(kind->history(ctx(), w.path().string()).size(), 2u);
    EXPECT_EQ(kind->history(ctx(), "").size(), 2u);

    // Another passphrase is refused with the file's name.
    try {
        kind->build(ctx({}, {{"REKORDBOX_KEY", std::string(64, '9')}}), w.path().string());
        FAIL();
    } catch (const RekordboxError& e) {
        EXPECT_EQ(std::string(e.what()), not_a_library_message(w.path()));
    }
}

TEST_F(Kind, TheWatcherResolvesContentIdsAndLooksUpOnlyStreamingTracks) {
    w.track({.id = "1", .title = "Local", .artist = "A"});
    w.track({.id = "9",
             .title = "Streamed",
             .artist = "S",
             .folder_path = "tidal:tracks:9",
             .ext_info = "{\"StreamingInfo\":{}}"});
    install();
    ASSERT_TRUE(kind->watcher);
    const auto& watcher = *kind->watcher;
    const RekordboxNowPlayingEntry local("1", "Local", "A", 100.0);
    const RekordboxNowPlayingEntry streamed("9", "Streamed", "S", 200.0);

    library::TrackLookup lookup;
    // The two stubs know one id each, so "1" can resolve through has alone. "9" has to come from
    // by_track_id, and the distinct "live:9" proves that it did.
    lookup.has = [](const library::TrackKey& k) { return k == library::TrackKey("1"); };
    lookup.by_track_id = [](const std::string& id) -> std::optional<library::TrackKey> {
        if (id == "9") return library::TrackKey("live:9");
        return std::nullopt;
    };
    EXPECT_EQ(watcher.resolve(lookup, local), library::TrackKey("1"));
    EXPECT_EQ(watcher.resolve(lookup, streamed), library::TrackKey("live:9"));
    EXPECT_EQ(library::deck_of(*kind, local), "");
    EXPECT_EQ(watcher.log(local), "  rekordbox: A - Local");
    EXPECT_FALSE(watcher.feeds_overlay);
    EXPECT_EQ(library::settle_s(*kind, ctx()), 0.0);

    const std::string path = w.path().string();
    // Here the track comes from the database at path, not from the stubs, so its key is the plain
    // content id "9".
    auto found = watcher.live_lookup(ctx(), path, streamed);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, library::TrackKey("9"));
    EXPECT_EQ(found->display(), "S - Streamed");
    EXPECT_EQ(watcher.live_lookup(ctx(), path, local), nullptr);  // not a streaming track
    EXPECT_EQ(watcher.live_lookup(ctx(), path, RekordboxNowPlayingEntry("77", "?", "", 1)),
              nullptr);

    auto poller = watcher.open(ctx(), path);
    // The history table has no rows yet, so there is nothing to report.
    EXPECT_EQ(poller->poll(), nullptr);
    // A missing file is reported on opening, before a first poll.
    EXPECT_THROW(watcher.open(ctx(), (home / "gone.db").string()), library::NotFound);
}

}  // namespace
}  // namespace tavelo::rekordbox
