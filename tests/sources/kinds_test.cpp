// What every registered kind promises the rest of the program, checked over the registry itself:
// a kind added without a row in the table below fails here until its row says what it does on a
// computer where its application never ran.
#include "sources/kinds.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "fixtures/temp_dir.h"

namespace tavelo {
namespace {

// What differs per kind on an empty home.
struct Expected {
    // The not-found message when nothing is chosen and nothing is installed; empty: the kind
    // loads an empty library instead (a network kind waits for its hardware).
    std::string not_found;
    bool report_shows_build_time = false;
    // Whether the hardware hands over libraries the service switches to (network kinds).
    bool adopts = false;
};

const std::map<std::string, Expected>& expected() {
    static const std::map<std::string, Expected> table = {
        {"serato",
         {"No Serato library found. Pass the path to master.sqlite explicitly if your install is "
          "somewhere unusual."}},
        {"djay", {"no djay Pro library found under ~/Music/djay", true}},
        {"rekordbox",
         {"No Rekordbox library found. Pass the path to master.db explicitly if rekordbox keeps "
          "it somewhere unusual.",
          true}},
        {"virtualdj", {"No VirtualDJ database found on this machine"}},
        {"mixxx",
         {"No Mixxx library found. Start Mixxx once, or pass the path to mixxxdb.sqlite (or the "
          "folder holding it) if your settings folder is somewhere unusual.",
          true}},
        {"engine", {"", false, true}},
        {"prolink", {"", false, true}},
    };
    return table;
}

class EveryKind : public ::testing::Test {
  protected:
    library::KindContext empty_home(std::optional<std::string> path = {}) const {
        library::KindContext ctx;
        ctx.home = home.path();
        ctx.data_folder = home.path() / ".tavelo";
        ctx.path = std::move(path);
        return ctx;
    }
    fixtures::TempDir home;
};

TEST_F(EveryKind, HasARowAndAUniqueName) {
    std::set<std::string> names;
    for (const auto* k : sources::all_kinds()) {
        SCOPED_TRACE(k->name);
        EXPECT_TRUE(names.insert(k->name).second);
        EXPECT_TRUE(expected().count(k->name)) << "no row for this kind in the table above";
        EXPECT_FALSE(k->display_name.empty());
        EXPECT_FALSE(k->library_file.empty());
        EXPECT_EQ(sources::find_kind(k->name), k);
    }
    EXPECT_EQ(sources::all_kinds().front()->name, "serato");  // the default kind comes first
}

TEST_F(EveryKind, FindsNothingOnAnEmptyHome) {
    for (const auto* k : sources::all_kinds()) {
        SCOPED_TRACE(k->name);
        const Expected& want = expected().at(k->name);
        EXPECT_FALSE(library::probe(*k, empty_home()));
        EXPECT_FALSE(library::probe(*k, empty_home((home / "gone").string())));
        if (want.not_found.empty()) {
            EXPECT_EQ(library::resolve_path(*k, empty_home()), "");
            EXPECT_TRUE(library::build(*k, empty_home(), "")->all_tracks().empty());
        } else {
            try {
                library::resolve_path(*k, empty_home());
                ADD_FAILURE() << "resolved a library on an empty home";
            } catch (const library::NotFound& e) {
                EXPECT_EQ(std::string(e.what()), want.not_found);
            }
        }
    }
}

// A chosen library that is gone is a not-found failure naming it, from the resolve or, for kinds
// that leave the path to their reader, from the build.
TEST_F(EveryKind, NamesAChosenLibraryThatIsGone) {
    for (const auto* k : sources::all_kinds()) {
        SCOPED_TRACE(k->name);
        const std::string gone = (home / "gone" / k->library_file).string();
        const auto ctx = empty_home(gone);
        try {
            const std::string path = library::resolve_path(*k, ctx);
            EXPECT_EQ(path, gone);
            library::build(*k, ctx, path);
            ADD_FAILURE() << "built a library from a missing file";
        } catch (const library::NotFound& e) {
            EXPECT_NE(std::string(e.what()).find(gone), std::string::npos) << e.what();
        }
    }
}

TEST_F(EveryKind, ReportsAnEmptyLibraryInWholeLines) {
    const library::BridgedLibrary empty({}, {});
    for (const auto* k : sources::all_kinds()) {
        SCOPED_TRACE(k->name);
        const std::string report = library::report(*k, empty_home(), "", empty, 1.5);
        EXPECT_EQ(report.rfind("0 tracks, 0 never played (0%), 0 crates", 0), 0u) << report;
        EXPECT_EQ(report.back(), '\n');
        EXPECT_EQ(report.find("(1.5s)") != std::string::npos,
                  expected().at(k->name).report_shows_build_time)
            << report;
    }
}

// A kind that adopts its hardware's libraries keeps them in a cache in the program's own data
// folder, and knows that cache (its signature) apart from any other library path.
TEST_F(EveryKind, KeepsWhatItsHardwareHandsOverInItsDataFolder) {
    for (const auto* k : sources::all_kinds()) {
        SCOPED_TRACE(k->name);
        EXPECT_EQ(k->adoption.has_value(), expected().at(k->name).adopts);
        if (!k->adoption) continue;
        const auto ctx = empty_home();
        const std::string cache = library::adoption_cache_path(*k, ctx);
        EXPECT_EQ(cache.rfind(ctx.data_folder.string() + "/", 0), 0u) << cache;
        EXPECT_EQ(library::signature(*k, ctx, (home / "elsewhere").string()), std::nullopt);
    }
}

// The desktop's file chooser offers each kind's library file under the kind's name.
TEST_F(EveryKind, OffersItsLibraryFileToTheFileChooser) {
    for (const auto* k : sources::all_kinds()) {
        const auto filter = library::file_filter(*k);
        EXPECT_EQ(filter.label, k->display_name + " library");
        EXPECT_EQ(filter.pattern, k->library_file);
    }
}

// The defaults every caller gets when a kind leaves an operation out.
TEST(KindDefaults, StandInForEveryEmptyOperation) {
    library::KindDescriptor k;
    k.name = "bare";
    k.display_name = "Bare";
    k.loading_line = "loading Bare library ...";
    library::KindContext ctx;
    EXPECT_FALSE(library::probe(k, ctx));
    EXPECT_EQ(library::resolve_path(k, ctx), "");
    ctx.path = "/chosen/lib.db";
    EXPECT_EQ(library::resolve_path(k, ctx), "/chosen/lib.db");
    EXPECT_TRUE(library::search_places(k, ctx).empty());
    EXPECT_EQ(library::loading_line(k, ctx, "/chosen/lib.db"), "loading Bare library ...");
    EXPECT_EQ(library::load_timeout_s(k, ctx), 0.0);
    EXPECT_EQ(library::signature(k, ctx, "/chosen"), std::nullopt);
    EXPECT_TRUE(library::history(k, ctx, "/chosen").empty());
    EXPECT_THROW(library::build(k, ctx, ""), std::runtime_error);
    EXPECT_EQ(library::file_filter(k).pattern, "*");
    library::close_all(k);
    EXPECT_EQ(library::setting_problem(library::KindSetting{"BARE_X", "1", "", false, {}}, "?"),
              "");

    const library::BridgedLibrary empty({}, {});
    EXPECT_EQ(library::report(k, ctx, "", empty, 0), empty.report() + "\n");
    int visited = 0;
    library::EngineTrack t;
    library::merged_ids_of(k)(t, [&](const library::TrackKey&) { ++visited; });
    EXPECT_EQ(visited, 0);

    EXPECT_THROW(library::watcher_of(k), std::invalid_argument);
    k.watcher.emplace();
    struct Entry : library::PlayEntry {
        std::string display() const override { return "A - B"; }
    } e;
    EXPECT_EQ(library::deck_of(k, e), "");
    EXPECT_EQ(library::watcher_line(k, e), "  bare: A - B");
    EXPECT_EQ(library::settle_s(k, ctx), 0.0);
    EXPECT_EQ(library::live_lookup(k, ctx, "", e), nullptr);
    library::TrackLookup lookup;
    lookup.by_history = [](const library::PlayEntry&) { return library::TrackKey("7"); };
    EXPECT_EQ(library::resolve_entry(k, lookup, e), library::TrackKey("7"));
    EXPECT_THROW(library::open_poller(k, ctx, ""), std::runtime_error);
}

}  // namespace
}  // namespace tavelo
