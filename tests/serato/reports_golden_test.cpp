// The reports' exact bytes on a generated library of 1,500 assets (merged copies, an unplugged
// drive, streaming and production spaces, months of history): each text report against the
// text kept in golden/, and the two JSON files against what nlohmann::json writes for the same
// values. The dump is large enough to be written in several pieces.
//
// What changes from run to run is masked before comparing: the temporary folder, the platform
// line and the audit's timings. Local times are written in UTC here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace tavelo::serato {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// TZ set to UTC for the life of the object, then put back.
class UtcZone {
  public:
    UtcZone() {
        if (const char* tz = std::getenv("TZ")) _old = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone() {
        if (_old)
            setenv("TZ", _old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> _old;
};

std::string _replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

std::string _masked(const std::string& out, const fs::path& dir) {
    std::string s = _replace_all(out, dir.string(), "<dir>");
    s = std::regex_replace(s, std::regex("platform      : [^\n]*"), "platform      : <system>");
    s = std::regex_replace(s, std::regex("tracks in [0-9.]+s"), "tracks in <t>s");
    return std::regex_replace(s, std::regex("total time: [0-9.]+s"), "total time: <t>s");
}

// The first line where the two texts differ, for the failure message.
std::string _first_difference(const std::string& want, const std::string& got) {
    std::istringstream a(want), b(got);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_b = static_cast<bool>(std::getline(b, lb));
        if (!more_a && !more_b) return "(same lines; line endings differ)";
        if (!more_a || !more_b || la != lb)
            return "line " + std::to_string(n) + ":\n  want: " + (more_a ? la : "<end>") +
                   "\n  got:  " + (more_b ? lb : "<end>");
    }
}

class ReportsGolden : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new fixtures::TempDir();
        db_ = new std::string((dir_->path() / "lib" / "master.sqlite").string());
        fs::create_directories(dir_->path() / "lib");
        write_demo_library(*db_, 1500, 7);
    }
    static void TearDownTestSuite() {
        delete db_;
        delete dir_;
    }
    static fixtures::TempDir* dir_;
    static std::string* db_;
};
fixtures::TempDir* ReportsGolden::dir_ = nullptr;
std::string* ReportsGolden::db_ = nullptr;

TEST_F(ReportsGolden, TextReportsAreExactlyTheKeptText) {
    UtcZone utc;
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {{"audit", {}},
                                     {"history", {"--history"}},
                                     {"breakdown", {"--breakdown"}},
                                     {"locations", {"--locations"}}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--path", *db_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::ostringstream out, err;
        ASSERT_EQ(run_report_command(args, out, err), 0) << c.name << "\n" << out.str();
        const std::string got = _masked(out.str(), dir_->path());
        const fs::path golden = fs::path(TAVELO_GOLDEN_DIR) / (std::string(c.name) + ".txt");
        const auto want = core::read_file(golden);
        if (!want || *want != got) {
            // What this run printed, to compare by hand or to keep when the change is meant.
            core::write_file_atomic(fs::path("golden-actual") / golden.filename(), got);
        }
        EXPECT_TRUE(want) << "no " << golden;
        if (want) {
            EXPECT_TRUE(*want == got) << c.name << " differs at " << _first_difference(*want, got);
        }
    }
}

// The values of one dump row, in the dump's order, as the JSON library holds them.
ordered_json _dump_row(const Track& t) {
    auto opt = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    const std::optional<std::string> key = t.key();
    return ordered_json{
        {"track_id", t.track_id()},
        {"serato_asset_id", t.serato_asset_id},
        {"portable_id", t.portable_id()},
        {"location_id", opt(t.location_id())},
        {"artist", t.artist},
        {"title", t.title},
        {"album", t.album()},
        {"genre", t.genre},
        {"label", t.label()},
        {"key_raw", t.key_raw()},
        {"key", opt(key)},
        {"bpm", opt(t.bpm)},
        {"bpm_raw", opt(t.bpm_raw())},
        {"bpm_alt", opt(t.bpm_alt)},
        {"bpm_ambiguous", t.bpm_ambiguous},
        {"duration_s", opt(t.duration_s)},
        {"file_size", opt(t.file_size())},
        {"play_count", t.play_count},
        {"time_added", opt(t.time_added())},
        {"is_streaming", bool(t.is_streaming)},
        {"space_id", opt(t.space_id())},
        {"match_key", t.match_key()},
        {"locations", std::vector<std::int64_t>(t.locations.begin(), t.locations.end())},
        {"copies", t.copies},
        {"key_conflict", bool(t.key_conflict)},
        {"bpm_conflict", bool(t.bpm_conflict)},
        {"crates", t.crates},
        {"merged_asset_ids",
         std::vector<std::int64_t>(t.merged_asset_ids.begin(), t.merged_asset_ids.end())}};
}

TEST_F(ReportsGolden, JsonFilesAreWhatTheJsonLibraryWritesForTheirValues) {
    const fs::path dump = dir_->path() / "out" / "library.json";
    const fs::path sync = dir_->path() / "out" / "sync.json";
    std::ostringstream out;
    dump_json(*db_, dump, out);
    export_payload(*db_, sync, false, out);
    const auto dump_text = core::read_file(dump);
    const auto sync_text = core::read_file(sync);
    ASSERT_TRUE(dump_text && sync_text);
    ASSERT_GT(dump_text->size(), 1u << 20);  // written in more than one piece

    // The dump: every track of the default read with all its fields, indented by two.
    const auto written = ordered_json::parse(*dump_text);
    auto tracks = SeratoLibrary::open(*db_).tracks();
    ordered_json want = {{"source", "serato"},
                         {"generated_at", written["generated_at"]},
                         {"platform", written["platform"]},
                         {"read_mode", "ro"},
                         {"track_count", tracks.size()},
                         {"tracks", ordered_json::array()}};
    for (const auto& t : tracks) want["tracks"].push_back(_dump_row(t));
    EXPECT_TRUE(*dump_text == want.dump(2, ' ', true))
        << _first_difference(want.dump(2, ' ', true), *dump_text);
    EXPECT_NE(out.str().find(
                  "(" + library::with_separators(static_cast<std::int64_t>(dump_text->size())) +
                  " bytes)"),
              std::string::npos)
        << out.str();

    // The export: compact, as the JSON library lays out the same document.
    const auto payload = ordered_json::parse(*sync_text);
    EXPECT_TRUE(*sync_text == payload.dump(-1, ' ', true));
    ASSERT_EQ(payload["tracks"].size(), tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        EXPECT_EQ(payload["tracks"][i]["id"], tracks[i].track_id()) << i;
}

}  // namespace
}  // namespace tavelo::serato
