// The library command on generated Engine libraries of every schema, and on an Engine Prime one.
#include <gtest/gtest.h>

#include "engine_dj_support.h"
#include "fixtures/testdata.h"
#include "sources/engine_dj/enginedj_adapter.h"
#include "test_support.h"

namespace tavelo::engine_dj {
namespace {

namespace fs = std::filesystem;
using serato::testing::file_digest;
using serato::testing::run_program;

const std::string BIN = TAVELO_LIBRARY_BIN;

// The oldest and newest schema of the desktop program and of the units' firmware (the build and
// its report run over every schema in bridge_test.cpp; a program run per schema costs seconds
// under the sanitizers).
TEST(LibraryCommand, CountsCratesAndPlaysOfTheOldestAndNewestSchemas) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    std::vector<std::string> versions;
    const auto& all = testing::schema_versions();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto family = [](const std::string& v) { return v.substr(0, v.rfind('-')); };
        if (i == 0 || i + 1 == all.size() || family(all[i]) != family(all[i - 1]) ||
            family(all[i]) != family(all[i + 1]))
            versions.push_back(all[i]);
    }
    for (const auto& version : versions) {
        SCOPED_TRACE(version);
        testing::TempHome home;
        auto g = testing::generated_library(home.path(), version, 290, 10, 5);
        const fs::path m_db = g.folder / DATABASE_FOLDER_NAME / LIBRARY_DB_NAME;
        const std::string digest = file_digest(m_db);

        auto r = run_program({BIN, "--kind", "engine", "--path", g.folder.string(), "title", "12"},
                             home.path());
        ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
        const int never = g.files - static_cast<int>(g.played.size());
        const std::string head =
            "290 tracks, " + std::to_string(never) + " never played (" +
            std::to_string(static_cast<int>(never * 100.0 / g.files + 0.5)) + "%), " +
            std::to_string(g.gig_lists) +
            " crates\n"
            "  (10 listed by your DJ software but not on the drive any more -- moved or deleted "
            "since)\n";
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        EXPECT_NE(r.out.find("  dated_gig              4       80  <- trusted\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("  genre                  1      145\n"), std::string::npos);
        EXPECT_NE(r.out.find("  from observed history: " + std::to_string(g.played.size()) +
                             " tracks with 1+ plays\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("  never played         : " + std::to_string(never) + "\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("--- engine ---"), std::string::npos);
        EXPECT_NE(r.out.find("  from: Artist 12 - Title 12"), std::string::npos);
        EXPECT_EQ(file_digest(m_db), digest) << "the library is only read";
    }
}

TEST(LibraryCommand, ReadsTheUnitCacheOfTheHomeFolder) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    testing::TempHome home;
    const fs::path cache = testing::unit_cache(home / ".tavelo");
    auto r = run_program({BIN, "--kind", "engine", "--path", cache.string()}, home.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "4 tracks, 2 never played (50%), 2 crates");
}

// Engine Prime 1.x kept its m.db in the "Engine Library" folder itself, with the track texts in
// MetaData rows: one line says what to do, never the SQL error a query of ours would meet.
TEST(LibraryCommand, AnEnginePrimeLibraryIsRefusedWithWhatToDo) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    for (const char* version : {"prime-1.5.1", "unit-firmware-1.0.3"}) {
        SCOPED_TRACE(version);
        testing::TempHome home;
        const fs::path folder = home / LIBRARY_FOLDER_NAME;
        fixtures::EngineLibraryFixture f(folder / LIBRARY_DB_NAME, testing::schema_sql(version));
        f.track({.length = 240, .path = "../Music/old.mp3"});
        f.close();
        auto r = run_program({BIN, "--kind", "engine", "--path", folder.string()}, home.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "tavelo-library: " + (folder / LIBRARY_DB_NAME).string() + ": " +
                             OLD_LAYOUT_MESSAGE + "\n");
    }
}

TEST(LibraryCommand, AFolderWithoutALibraryFails) {
    testing::TempHome home;
    auto r =
        run_program({BIN, "--kind", "engine", "--path", (home / "nowhere").string()}, home.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No Engine DJ library found at " + (home / "nowhere").string()),
              std::string::npos);
}

}  // namespace
}  // namespace tavelo::engine_dj
