/*
 * Runs the settings code against real files in a temporary home: the config file, the active plan,
 * the machine id and saved library path read from config, and the merging of command line, config
 * file and defaults. Most tests put raw text on disk, call one loading, updating or parsing
 * function, then check the returned value together with what is left on disk. Where a test needs a
 * folder it makes its own TempHome, whose settings lead to the paths, so tests share no files.
 * Printed notes are captured and compared because they are part of the tested behaviour. Threads
 * and a forked child write to one config path to test locking, atomic replacement and cleanup.
 */
#include "server/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "fixtures/read_only_folder.h"
#include "sources/kinds.h"
#include "temp_home.h"

namespace tavelo::server {
namespace {

using test::TempHome;

// Goes around save_config, so a test can plant text that a JSON writer would not produce. The
// parent folder is made first because a new home has no data folder yet and an ofstream does not
// create one. The stream is a temporary, so the file is flushed and closed when the statement
// ends, before the code under test reads it.
void write_raw(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// An unreadable file becomes the text <missing>, so a comparison fails with a visible value
// instead of the test touching an empty optional.
std::string read_raw(const std::filesystem::path& p) {
    return core::read_file(p).value_or("<missing>");
}

TEST(ConfigFile, PathsDefaultUnderTheHomeDataFolder) {
    TempHome home;
    EXPECT_EQ(config_path(home.settings), home.data() / "config.json");
    EXPECT_EQ(active_plan_path(home.settings), home.data() / "active_plan.json");
    EXPECT_FALSE(std::filesystem::exists(home.data()));  // created on the first write only
    save_config(home.settings, Json{{"library_kind", "serato"}});
    EXPECT_TRUE(std::filesystem::is_regular_file(home.data() / "config.json"));
    struct stat sb {};
    ASSERT_EQ(::stat((home.data() / "config.json").c_str(), &sb), 0);
    // 077 selects the permission bits of group and others: 0600 & 077 is 0 and passes, while 0644
    // & 077 is 044 and fails.
    EXPECT_EQ(sb.st_mode & 077, 0u) << "config.json may hold account keys";
}

// Compares the bare file name, not the path. A directory is listed in no fixed order, so callers
// check the count or build a set from the result. The folder has to exist, since
// directory_iterator throws otherwise.
std::vector<std::filesystem::path> files_starting(const std::filesystem::path& folder,
                                                  const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& f : std::filesystem::directory_iterator(folder))
        if (f.path().filename().string().starts_with(prefix)) out.push_back(f.path());
    return out;
}

// A hand edit that broke the file is the user's work: it is set aside, never overwritten.
TEST(ConfigFile, MalformedContentIsKeptAsideAndTheNextSaveStartsEmpty) {
    // Valid JSON nested a million deep would overflow the stack when copied or written.
    const std::string deep =
        "{\"a\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    // The entries fail in different ways: a trailing comma, valid JSON that is not an object (a
    // list, a number, null), text cut off inside a string, control bytes, an empty file and
    // extreme nesting.
    const std::string bad[] = {
        "{\"library_kind\": \"serato\", \"library_paths\": {\"serato\": \"/m\"},}",
        "[1, 2, 3]",
        "{\"library_kind\": \"ser",
        "\x01\x02garbage",
        "",
        "42",
        "null",
        deep};
    for (const std::string& text : bad) {
        // The nested entry is about two million characters long, so the trace takes only the
        // start.
        SCOPED_TRACE(text.substr(0, 60));
        TempHome home;
        write_raw(config_path(home.settings), text);
        ::testing::internal::CaptureStdout();
        // Loading alone must set the file aside; no save has run when the copy is looked for
        // below.
        EXPECT_EQ(load_config(home.settings), Json::object());
        const std::string out = ::testing::internal::GetCapturedStdout();
        const auto aside = files_starting(home.data(), "config.json.bad-");
        // ASSERT rather than EXPECT, because front() on an empty vector below would be undefined.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_raw(aside.front()), text);
        EXPECT_NE(out.find(aside.front().string()), std::string::npos) << out;
        // The update starts from an empty object, so the new file holds machine_id alone, and the
        // copy set aside must survive this save unchanged.
        update_config(home.settings, [](Json& c) { c["machine_id"] = "box"; });
        EXPECT_EQ(Json::parse(read_raw(config_path(home.settings))), (Json{{"machine_id", "box"}}));
        EXPECT_EQ(read_raw(aside.front()), text);
    }
    // A writer that is first to see the broken file sets it aside too.
    TempHome home;
    write_raw(config_path(home.settings), "{\"a\": 1,}");
    // No load comes first here, so update_config has to notice the damage itself. The result has b
    // but not a: nothing is salvaged from the broken text.
    update_config(home.settings, [](Json& c) { c["b"] = 2; });
    ASSERT_EQ(files_starting(home.data(), "config.json.bad-").size(), 1u);
    EXPECT_EQ(load_config(home.settings), (Json{{"b", 2}}));
}

// Twenty threads each add their own keys; read-change-write without the lock loses most of them.
TEST(ConfigFile, ConcurrentUpdatesKeepEveryKey) {
    TempHome home;
    constexpr int kThreads = 20, kEach = 100;
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads run. home can be
    // captured by reference since the threads are joined before it goes out of scope.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                update_config(home.settings, [&](Json& c) {
                    // Thread and index make each key unique, from t0_0 to t19_99, so 20 * 100 =
                    // 2000 keys must remain and a lost update lowers the count.
                    c["t" + std::to_string(t) + "_" + std::to_string(i)] = i;
                });
        });
    for (auto& th : threads) th.join();
    const Json config = load_config(home.settings);
    EXPECT_EQ(config.size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(config.value("t19_99", -1), 99);
}

TEST(ConfigFile, WritesKeepEveryKeyTheyDoNotChange) {
    TempHome home;
    Json start = {{"library_kind", "djay"},
                  {"library_paths", {{"djay", "/music/djay.db"}}},
                  {"controls", {{"lean", 2}, {"lift", true}}},
                  {"someone_elses", {1, 2, {{"deep", "ünïcode"}}}}};
    // dump() without an indent writes a single line, so the indentation looked for below can only
    // come from the rewrite by update_config.
    write_raw(config_path(home.settings), start.dump());
    update_config(home.settings, [](Json& c) { c["library_kind"] = "serato"; });
    Json after = load_config(home.settings);
    Json expected = start;
    expected["library_kind"] = "serato";
    // Compares parsed values, so a nested list, a non-ASCII string or a key unknown to the program
    // must come through the rewrite with its content intact.
    EXPECT_EQ(after, expected);
    // Written indented by two spaces, and nothing left beside it.
    EXPECT_NE(read_raw(config_path(home.settings)).find("\n  \"controls\""), std::string::npos);
    for (const auto& f : std::filesystem::directory_iterator(home.data()))
        EXPECT_EQ(f.path().filename(), "config.json");
}

TEST(ConfigFile, ConcurrentWritersNeverShowAPartialFile) {
    TempHome home;
    const Settings& s = home.settings;
    save_config(s, Json{{"keep", "me"}});
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0}, reads{0};
    // Both threads replace the whole document instead of merging, so either one's counter may
    // vanish. Only "keep", present in each version, can be expected in every read.
    auto writer = [&](const char* key) {
        for (int i = 0; i < 300; ++i) {
            // A large value makes a torn write likely to show if writes were not atomic.
            Json c = {{"keep", "me"}, {key, i}, {"padding", std::string(20000, 'p')}};
            save_config(s, c);
        }
    };
    std::thread reader([&] {
        while (!done) {
            std::optional<std::string> text = core::read_file(config_path(s));
            // A read that yields nothing is skipped and not counted; the reads > 0 check below
            // ensures that some content was really examined.
            if (!text) continue;
            ++reads;
            // With exceptions turned off, bad text gives a discarded value. A parse error thrown
            // out of a thread function would end the whole process.
            Json v = Json::parse(*text, nullptr, false);
            // The order matters: value() throws on anything but an object, so the first two
            // conditions must rule that out.
            if (v.is_discarded() || !v.is_object() || v.value("keep", "") != "me") ++bad_reads;
        }
    });
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    // Set only after both writers are joined, so the reader keeps running for as long as they
    // write.
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(load_config(s).value("keep", ""), "me");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(home.data())) ++files;
    EXPECT_EQ(files, 1u) << "temporary files left behind";
}

TEST(ConfigFile, AFailedWriteIsReportedAndChangesNothing) {
    TempHome home;
    // The data folder's place is taken by a file, so nothing can be written into it.
    write_raw(home.path() / "blocker", "x");
    // The parent of this path is a regular file, so opening or creating anything under it fails
    // even for root, which permission bits would not ensure.
    home.settings.CONFIG_PATH = home.path() / "blocker" / "config.json";
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(save_config(home.settings, Json{{"a", 1}}), SaveError);
    EXPECT_THROW(update_config(home.settings, [](Json& c) { c["a"] = 1; }), SaveError);
    std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with start position 0 can match only at the beginning, so this tests that the output
    // starts with the note.
    EXPECT_EQ(out.rfind("  (couldn't save config: ", 0), 0u) << out;
    EXPECT_EQ(read_raw(home.path() / "blocker"), "x");
}

TEST(ConfigFile, AReadOnlyHomeStillReadsAndRefusesToSave) {
    TempHome home;
    // The config has to be written before the folder is locked, so that there is a value to read
    // and to protect.
    update_config(home.settings, [](Json& c) { c["library_kind"] = "djay"; });
    fixtures::ReadOnlyFolder locked(home.data());
    // If the lock did not take hold, the save would have no cause to fail, so the test is skipped
    // with the reason given.
    if (!locked.ok()) GTEST_SKIP() << locked.reason();
    EXPECT_EQ(load_config(home.settings).value("library_kind", ""), "djay");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(update_config(home.settings, [](Json& c) { c["library_kind"] = "serato"; }),
                 SaveError);
    ::testing::internal::GetCapturedStdout();
    // Read again from disk: the refused update must leave the earlier value in place.
    EXPECT_EQ(load_config(home.settings).value("library_kind", ""), "djay");
}

// A writer killed between writing its temporary file and renaming it leaves the file behind;
// the next start removes it, but never the file of a process that is still running.
TEST(ConfigFile, TempFilesOfKilledWritersAreRemovedAtStart) {
    TempHome home;
    const auto config = config_path(home.settings);
    // Creates the data folder, which the child's ofstream needs, and leaves a key that must
    // survive all of the child's updates.
    update_config(home.settings, [](Json& c) { c["start"] = true; });
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(acks[0]);
        // What a writer leaves when killed before its rename, then saves until it is killed.
        std::ofstream(config.string() + ".tmp." + std::to_string(::getpid()) + ".0") << "{\"half";
        // The loop has no end of its own: the child runs until SIGKILL. If a write to the pipe
        // fails it leaves through _exit, so it never returns into the test runner as a second
        // copy.
        for (int i = 0;; ++i) {
            // The number is sent only after update_config returns, so each one the parent reads
            // stands for a finished save.
            update_config(home.settings, [&](Json& c) { c["n"] = i; });
            if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(1);
        }
    }
    ::close(acks[1]);
    // Twenty reads deliver 0 to 19, so last ends at 19. The child may have saved more before the
    // kill, which is why n is compared with >= below.
    int last = -1;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(::read(acks[0], &last, sizeof last), ssize_t(sizeof last));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(acks[0]);
    // This name carries the pid of the running test, so it must stay. The child has already been
    // reaped by waitpid and no longer holds its pid, so its file may go.
    const auto own = config.string() + ".tmp." + std::to_string(::getpid()) + ".7";
    // No process number can be read from this name, so the cleanup has to leave it alone.
    const auto other = config.string() + ".tmp.notapid.1";
    std::ofstream(own) << "{}";
    std::ofstream(other) << "{}";
    // A lower bound, because the kill may also have cut a save short and left another temporary
    // file beside the planted one.
    EXPECT_GE(remove_stale_temp_files(home.settings), 1);
    const auto left = files_starting(home.data(), "config.json.tmp.");
    EXPECT_EQ(std::set<std::filesystem::path>(left.begin(), left.end()),
              (std::set<std::filesystem::path>{own, other}));
    // Every save the child saw finish is on disk.
    EXPECT_GE(load_config(home.settings).value("n", -1), last);
    EXPECT_EQ(load_config(home.settings).value("start", false), true);
}

TEST(ActivePlan, OnlyAnObjectWithTrackListIsAPlan) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The second entry is well formed and has a track list, yet its nesting of over 100,000 levels
    // must be refused. An empty list still counts as a plan.
    const Case cases[] = {
        {R"({"tracks": [1, 2], "name": "warm-up", "replanned": false})", true},
        {"{\"tracks\": [" + std::string(100000, '[') + std::string(100000, ']') + "]}", false},
        {R"({"tracks": []})", true},
        {R"([{"tracks": []}])", false},
        {R"({"name": "no tracks"})", false},
        {R"({"tracks": "not a list"})", false},
        {R"({"tracks": [1,)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        TempHome home;
        write_raw(active_plan_path(home.settings), c.text);
        // A refusal shows as an empty optional; an exception from broken text would fail the test.
        EXPECT_EQ(load_active_plan(home.settings).has_value(), c.valid);
    }
}

TEST(ActivePlan, SavedOnOneLineAndClearedByDeleting) {
    TempHome home;
    // The inner braces build a list of two objects, [{"id": 1}, {"id": 2}], while the outer pairs
    // become the keys of the plan.
    Json plan = {{"tracks", {{{"id", 1}}, {{"id", 2}}}}, {"replanned", true}, {"name", "Ünder"}};
    save_active_plan(home.settings, plan);
    std::string text = read_raw(active_plan_path(home.settings));
    // find gives the first newline, so its being the last character rules out any earlier one.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(load_active_plan(home.settings), plan);
    save_active_plan(home.settings, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(active_plan_path(home.settings)));
    ::testing::internal::CaptureStdout();
    save_active_plan(home.settings, std::nullopt);  // already gone: fine, and silent
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(MachineId, PinnedOnceThenStable) {
    TempHome home;
    std::string host = "dj-laptop";
    // Captures host by reference, so changing the variable later acts as renaming the computer.
    auto name = [&] { return host; };
    write_raw(config_path(home.settings), R"({"library_kind": "serato"})");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(machine_id(home.settings, name), "dj-laptop");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "  Tavelo Cloud will know this computer as 'dj-laptop' (saved, so renaming the "
              "computer later does not change it)\n");
    // Pinning adds its key to the config and keeps the library kind that was there.
    EXPECT_EQ(load_config(home.settings),
              (Json{{"library_kind", "serato"}, {"machine_id", "dj-laptop"}}));

    host = "renamed";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(machine_id(home.settings, name), "dj-laptop");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // A copy with a forced id, which wins over the saved one without replacing it: the file still
    // says dj-laptop afterwards.
    Settings forced = home.settings;
    forced.HOST_MACHINE_ID = "fixed-id";
    EXPECT_EQ(machine_id(forced, name), "fixed-id");
    EXPECT_EQ(load_config(home.settings)["machine_id"], "dj-laptop");

    // A saved id that is not text is still used, as text.
    write_raw(config_path(home.settings), R"({"machine_id": 1234})");
    EXPECT_EQ(machine_id(home.settings, name), "1234");
}

// The status page asks for the id on every poll: without an account nothing is pinned or said.
TEST(MachineId, StatusPollsPinNothingWithoutAHostLink) {
    TempHome home;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cached_machine_id(home.settings), "");
    Settings url_only = home.settings;
    // An address without a key is not yet a link, so this must stay as silent as having neither.
    url_only.HOST_URL = "http://127.0.0.1:9";
    EXPECT_EQ(cached_machine_id(url_only), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(std::filesystem::exists(config_path(home.settings)));

    Settings linked = url_only;
    linked.HOST_SECRET = "key";
    ::testing::internal::CaptureStdout();
    // No name function is passed, so the id depends on the computer running the test. It is
    // therefore compared with the printed note and the saved value, not with fixed text.
    const std::string pinned = cached_machine_id(linked);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(pinned.empty());
    EXPECT_NE(out.find("Tavelo Cloud will know this computer as '" + pinned + "'"),
              std::string::npos)
        << out;
    EXPECT_EQ(load_config(home.settings)["machine_id"], pinned);
    // Saved once, it is shown whether or not the link is still configured.
    EXPECT_EQ(cached_machine_id(home.settings), pinned);
}

TEST(SavedLibraryPath, OnlyNonEmptyValuesOfAnObject) {
    struct Case {
        const char* config;
        std::optional<std::string> djay;
    };
    // An empty path, a kind that is absent and a library_paths of the wrong type all read as no
    // saved path, without an error.
    const Case cases[] = {
        {R"({"library_paths": {"djay": "/m/djay.db", "serato": "/s"}})", "/m/djay.db"},
        {R"({"library_paths": {"djay": ""}})", std::nullopt},
        {R"({"library_paths": {"serato": "/s"}})", std::nullopt},
        {R"({"library_paths": ["djay"]})", std::nullopt},
        {R"({"library_paths": "djay"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        TempHome home;
        write_raw(config_path(home.settings), c.config);
        EXPECT_EQ(saved_library_path(home.settings, "djay"), c.djay);
    }
}

TEST(SettingsArgs, FormsDefaultsAndErrors) {
    Settings d;
    EXPECT_EQ(d.PORT, 7777);
    EXPECT_EQ(d.HOST_URL, "");
    EXPECT_EQ(d.DEVICE, "computer");
    EXPECT_EQ(d.KINDS_CACHE_S, 10.0);
    EXPECT_TRUE(d.KIND_SETTINGS.empty());

    // Covers a value as the next argument and after "=", with underscores and capitals accepted in
    // the name. The bare "--" ends the options, so the last --port is a positional argument and
    // not an option lacking its value.
    ParsedArgs p = parse_settings_args({"--port", "8080", "/music/master.sqlite",
                                        "--host-url=http://127.0.0.1:9", "--serato_settle_s", "0",
                                        "--LIBRARY-KIND=serato", "--", "--port"});
    EXPECT_EQ(p.settings.PORT, 8080);
    EXPECT_EQ(p.settings.HOST_URL, "http://127.0.0.1:9");
    EXPECT_EQ(p.settings.LIBRARY_KIND, "serato");
    EXPECT_EQ(p.positional, (std::vector<std::string>{"/music/master.sqlite", "--port"}));

    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    const Bad bad[] = {
        {{"--colour", "red"}, "unknown option --colour"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "77777"}, "--port: expected a port number from 1 to 65535, got '77777'"},
        {{"--poll-seconds=-1"}, "--poll-seconds: expected a number of seconds, got '-1'"},
        {{"--library-kind", "itunes"},
         "--library-kind: unknown library kind 'itunes' (this build reads: " +
             sources::kind_names() + ")"},
        // A kind's own setting is checked by the kind.
        {{"--serato-settle-s", "soon"},
         "--serato-settle-s: expected a number of seconds, got 'soon'"},
        {{"--device=phone"}, "--device: expected computer or tablet, got 'phone'"},
    };
    for (const Bad& b : bad) {
        try {
            parse_settings_args(b.args);
            // Reached only when parsing did not throw, so an accepted bad argument is reported by
            // name.
            ADD_FAILURE() << "accepted " << b.args[0];
        } catch (const SettingsError& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

// A setting that a library kind declares reaches that kind's operations, from the command line or
// from config.json, without the settings naming it; undeclared ones read as the default.
TEST(KindSettings, ReachTheKindsContextFromEitherSource) {
    const auto* serato = sources::find_kind("serato");
    ASSERT_TRUE(serato);
    // Takes the same route as the program's own settings: kind_context carries the value over and
    // settle_s reads it for the kind.
    const auto settle = [&](const Settings& s) {
        return library::settle_s(*serato, kind_context(s));
    };
    EXPECT_EQ(settle(Settings{}), 45.0);
    EXPECT_EQ(settle(parse_settings_args({"--serato-settle-s=2.5"}).settings), 2.5);

    TempHome home;
    // Both keys spell the same setting. The number is used, and the unusable text must not
    // displace it, so the result is 7 and not the default 45.
    write_raw(config_path(home.settings),
              R"({"settings": {"SERATO_SETTLE_S": 7, "serato-settle-s": "later"}})");
    std::string home_arg = "--home=" + home.path().string();
    const char* argv[] = {"tavelo", home_arg.c_str()};
    ::testing::internal::CaptureStdout();
    // The count includes the program name in argv[0].
    ParsedArgs p = load_settings(2, argv);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(settle(p.settings), 7.0) << "the bad value is skipped with a note";
    EXPECT_NE(out.find("serato-settle-s"), std::string::npos) << out;
}

TEST(SettingsArgs, CommandLineOverridesConfigFileOverridesDefaults) {
    TempHome home;
    // PORT is also given on the command line, host_url tests a lower-case name, "tv" is not an
    // accepted device and nonsense is no setting. library_kind lies outside "settings", so it is a
    // saved choice.
    write_raw(config_path(home.settings),
              R"({"settings": {"PORT": 9000, "host_url": "http://127.0.0.1:5", "DEVICE": "tv",
                  "KINDS_CACHE_S": 3, "nonsense": 1}, "library_kind": "djay"})");
    std::string home_arg = "--home=" + home.path().string();
    const char* argv[] = {"tavelo", home_arg.c_str(), "--port", "9100", "/x.sqlite"};
    ::testing::internal::CaptureStdout();
    ParsedArgs p = load_settings(5, argv);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Three sources compete here: 9100 from the command line beats 9000 from the file, which would
    // beat the default 7777.
    EXPECT_EQ(p.settings.PORT, 9100);
    EXPECT_EQ(p.settings.HOST_URL, "http://127.0.0.1:5");
    EXPECT_EQ(p.settings.KINDS_CACHE_S, 3.0);
    EXPECT_EQ(p.settings.DEVICE, "computer");  // the bad value was skipped
    EXPECT_EQ(p.settings.LIBRARY_KIND, "");    // a saved choice is not a forced kind
    EXPECT_EQ(p.positional, (std::vector<std::string>{"/x.sqlite"}));
    // Both the unknown key and the rejected value must be named in the notes, as skipping them
    // silently would hide a typing mistake.
    EXPECT_NE(out.find("nonsense"), std::string::npos);
    EXPECT_NE(out.find("DEVICE"), std::string::npos);
}

// A key given as an option works, and the start says where it would stay private; one kept in
// config.json raises nothing.
TEST(SettingsArgs, SecretsOnTheCommandLineAreUsedWithANote) {
    TempHome home;
    write_raw(config_path(home.settings), R"({"settings": {"remote_secret": "kept"}})");
    std::string home_arg = "--home=" + home.path().string();
    const char* argv[] = {"tavelo", home_arg.c_str(), "--host-secret", "s3cr3t", "--port=9100"};
    ::testing::internal::CaptureStdout();
    ParsedArgs p = load_settings(5, argv);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.settings.HOST_SECRET, "s3cr3t");
    EXPECT_EQ(p.settings.REMOTE_SECRET, "kept");
    // Holds the option's name, not its value, so it can be printed without revealing the key.
    EXPECT_EQ(p.secrets_in_args, (std::vector<std::string>{"--host-secret"}));
    EXPECT_NE(out.find("--host-secret on the command line"), std::string::npos) << out;
    // The note has to give the full path of the config file, so the user knows where to move the
    // key.
    EXPECT_NE(out.find(config_path(p.settings).string()), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << "the key itself is never printed";
    EXPECT_EQ(out.find("remote"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavelo::server
