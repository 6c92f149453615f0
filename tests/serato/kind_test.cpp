// Serato as a library kind: where it finds master.sqlite and what it says when it does not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixtures/temp_dir.h"
#include "library/now_playing.h"
#include "sources/kinds.h"

namespace tavelo::testing {
namespace {

// Serato's standard locations are under the user's home folder, which HOME names; the test
// points HOME at its own folder for as long as it runs.
class SeratoKind : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) _saved_home = h;
        ::setenv("HOME", home.path().c_str(), 1);
        ASSERT_TRUE(kind);
    }
    void TearDown() override {
        if (_saved_home)
            ::setenv("HOME", _saved_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    std::string put_database(const std::filesystem::path& db) {
        std::filesystem::create_directories(db.parent_path());
        std::ofstream(db) << "SQLite format 3";
        return db.string();
    }
    std::string install() {
        return put_database(home.path() / ".serato" / "Library" / "master.sqlite");
    }
    library::KindContext at(std::optional<std::string> path = {}) {
        library::KindContext ctx;
        ctx.path = std::move(path);
        return ctx;
    }
    std::string not_found_text(const library::KindContext& ctx) {
        try {
            kind->resolve_path(ctx);
        } catch (const library::NotFound& e) {
            return e.what();
        }
        return "(found)";
    }

    fixtures::TempDir home;
    const library::KindDescriptor* kind = sources::find_kind("serato");

  private:
    std::optional<std::string> _saved_home;
};

TEST_F(SeratoKind, ProbeAndPathFollowTheChosenPathElseTheStandardPlace) {
    const std::string missing = (home.path() / "nope.sqlite").string();
    EXPECT_FALSE(kind->probe(at()));
    EXPECT_EQ(not_found_text(at()),
              "No Serato library found. Pass the path to master.sqlite explicitly if your install "
              "is somewhere unusual.");
    EXPECT_EQ(not_found_text(at(missing)), "No such file: " + missing);

    const std::string standard = install();
    EXPECT_TRUE(kind->probe(at()));
    EXPECT_EQ(kind->resolve_path(at()), standard);
    // A chosen path that is gone is not rescued by the standard place.
    EXPECT_FALSE(kind->probe(at(missing)));
    EXPECT_EQ(not_found_text(at(missing)), "No such file: " + missing);

    const std::string elsewhere = put_database(home.path() / "usb" / "master.sqlite");
    EXPECT_TRUE(kind->probe(at(elsewhere)));
    EXPECT_EQ(kind->resolve_path(at(elsewhere)), elsewhere);
    EXPECT_EQ(kind->search_places(at()).back(), standard);
}

}  // namespace
}  // namespace tavelo::testing
