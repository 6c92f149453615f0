// Start-up, the no-library mode and the library choice of the status page.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/atomic_file.h"
#include "fake_kind.h"
#include "json_shape.h"
#include "server/brain.h"
#include "server_fixture.h"
#include "sources/kinds.h"

namespace tavelo::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs a Service with test libraries through its requests and direct calls, and compares the
// answer, the Brain in use and the saved settings afterwards. A test builds a ServiceHarness,
// usually loads the demo Serato library, then posts a kind or a path and checks whether the Brain
// was replaced or left alone. Brains are compared by pointer, so a reload of the very same library
// still counts as a new Brain. Fake kinds stand in for other DJ software and are declared before
// the service that holds pointers to them. Port 0 lets the system pick a free port, so tests that
// listen don't collide.
server::Settings any_port() {
    server::Settings s;
    s.PORT = 0;
    return s;
}

// Follows one service from a start that fails to a library chosen over HTTP. The failed start
// returns null and leaves the service answering, which is what makes the later choice possible.
TEST(NoLibraryMode, OnlyTheStatusPageAndTheLibraryChoiceWorkUntilALibraryLoads) {
    ServiceHarness h(any_port());
    const std::string missing = (h.home / "nowhere" / "master.sqlite").string();
    EXPECT_EQ(h.svc->start(missing), nullptr);
    EXPECT_EQ(h.svc->boot_error(), "No such file: " + missing);
    // A path that doesn't exist blames no kind. A file that exists but can't be read does, as the
    // next test shows.
    EXPECT_FALSE(h.svc->boot_failed_kind());

    // The list ends with a path that no page has: it gets 503 like the others, not 404, so the
    // missing library is reported before an unknown address is.
    for (std::string path :
         {"/", "/overlay", "/api/state", "/api/search?q=ab", "/nowplaying.txt", "/nope"}) {
        auto r = h.get(path);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(r.body,
                  "tavelo hasn't found a DJ library yet -- open /status and browse for one");
    }
    EXPECT_EQ(h.get("/status").status, 200);
    // The status page's icon too.
    for (std::string path : {"/api/qr.svg", "/icon.svg", "/manifest.webmanifest"})
        EXPECT_EQ(h.get(path).status, 200) << path;
    auto status = body_json(h.get("/api/status"));
    expect_shape(status, STATUS_ADDRESS_KEYS, "no-library status");
    expect_shape(status, {{"boot_error", Shape::Str}, {"version", Shape::Str}},
                 "no-library status");
    EXPECT_EQ(status["no_library"], true);
    EXPECT_EQ(status["boot_error"], "No such file: " + missing);
    EXPECT_TRUE(status["boot_failed_kind"].is_null());
    EXPECT_TRUE(status["library_kind"].is_null());
    EXPECT_EQ(h.post("/api/pick", json{{"id", 1}}).status, 503);
    EXPECT_EQ(h.post_text("/api/reset", "").status, 503);
    EXPECT_EQ(h.post_text("/api/pick", "{oops", "127.0.0.1").status,
              400);  // the body is checked first

    // Choosing the library from the status page loads it and clears the boot error.
    auto answer = body_json(
        h.post("/api/library_path", json{{"kind", "serato"}, {"path", demo_library().string()}}));
    // No kind was in use, so this choice loads at once and reports switched. With a Serato Brain
    // running, a path saved for a different kind answers switched false instead.
    EXPECT_EQ(answer, (json{{"ok", true}, {"kind", "serato"}, {"switched", true}}));
    ASSERT_TRUE(h.svc->brain());
    EXPECT_EQ(h.svc->boot_error(), "");
    auto loaded = body_json(h.get("/api/status"));
    // The key is left out once a library is loaded, not set to false, so a reader of the status
    // has to test for its presence.
    EXPECT_FALSE(loaded.contains("no_library"));
    EXPECT_EQ(loaded["library_kind"], "serato");
    EXPECT_EQ(loaded["library_paths"], (json{{"serato", demo_library().string()}}));
    EXPECT_EQ(h.get("/api/state").status, 200);
}

// The file exists, so start gets as far as reading it as Serato and fails there. The kind is
// recorded next to the error, and the status page can name both.
TEST(NoLibraryMode, ADamagedLibraryRecordsTheKindThatFailed) {
    ServiceHarness h(any_port());
    const fs::path bad = h.home / "master.sqlite";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before start opens it.
    std::ofstream(bad) << "this is not a database, it is a grocery list";
    EXPECT_EQ(h.svc->start(bad.string()), nullptr);
    auto status = body_json(h.get("/api/status"));
    EXPECT_EQ(status["boot_failed_kind"], "serato");
    const std::string error = status["boot_error"];
    // The failure as a DJ reads it: the file named, no program internals.
    EXPECT_NE(error.find(bad.string()), std::string::npos) << error;
    // A double colon would mean that a C++ type or function name had leaked into the text.
    EXPECT_EQ(error.find("::"), std::string::npos) << error;
}

// The registered kinds as refusals name them, and the known kind names that are not built here.
std::string reads_text() { return "(it reads: " + sources::kind_names() + ")"; }
// Keeps those of the six names that find_kind doesn't know, so the result depends on the build and
// is empty when all of them have readers. Callers must not count on an entry.
std::vector<std::string> kinds_not_built() {
    std::vector<std::string> out;
    for (const char* k : {"serato", "djay", "rekordbox", "virtualdj", "engine", "prolink"})
        if (!sources::find_kind(k)) out.push_back(k);
    return out;
}

// Serato is the kind in use throughout, so the accepted paths for the folder kind are saved
// without a switch, and the refused ones change neither the settings nor the Brain.
TEST(LibraryPath, ChecksThePathSavesItAndSwitchesOnlyForTheCurrentKind) {
    auto folder_kind = fake_kind("folders", "Folder DJ");
    // Without this flag the folder would be turned down with the same answer as the Serato case in
    // the table below.
    folder_kind.accepts_folder = true;
    // The list holds pointers, so folder_kind is declared before the harness and destroyed after
    // it. Its order is also the order in which refusals name the kinds: serato, folders.
    ServiceHarness h({}, false, {sources::find_kind("serato"), &folder_kind});
    auto brain = h.load_demo();
    const fs::path folder = h.home / "EngineLibrary";
    fs::create_directories(folder);
    struct Case {
        json body;
        json answer;
    };
    // Two bodies are accepted and five refused. Blanks around a path are dropped, so the second
    // case saves the same folder as the first. Kind names are matched by exact case: "Serato" is
    // unknown although "serato" is registered, and the refusal repeats the name as it was sent.
    const std::vector<Case> cases = {
        {{{"kind", "folders"}, {"path", folder.string()}},
         {{"ok", true}, {"kind", "folders"}, {"switched", false}}},
        {{{"kind", "folders"}, {"path", "  " + folder.string() + " "}},
         {{"ok", true}, {"kind", "folders"}, {"switched", false}}},
        {{{"kind", "serato"}, {"path", folder.string()}},
         {{"ok", false}, {"error", "pick the library file itself, not a folder"}}},
        {{{"kind", "folders"}, {"path", (h.home / "missing.db").string()}},
         {{"ok", false}, {"error", "that path doesn't exist"}}},
        {{{"kind", "Serato"}, {"path", demo_library().string()}},
         {{"ok", false},
          {"error", "this build has no reader for Serato libraries (it reads: serato, folders)"}}},
        {{{"kind", "engine"}, {"path", folder.string()}},
         {{"ok", false},
          {"error", "this build has no reader for engine libraries (it reads: serato, folders)"}}},
        {{{"path", demo_library().string()}},
         {{"ok", false}, {"error", "no library kind given (it reads: serato, folders)"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(body_json(h.post("/api/library_path", c.body)), c.answer) << c.body;
    // The same pointer as before the table: neither the saves nor the refusals rebuilt the Brain.
    EXPECT_EQ(h.svc->brain(), brain);
    // Refused paths were not saved.
    EXPECT_EQ(server::load_config(h.svc->settings())["library_paths"],
              (json{{"folders", folder.string()}}));
    // The empty path removes the kind's entry.
    EXPECT_EQ(body_json(h.post("/api/library_path", json{{"kind", "folders"}, {"path", ""}})),
              (json{{"ok", true}, {"kind", "folders"}, {"switched", false}}));
    // Taking out the last entry leaves an empty object. A null would not compare equal to it.
    EXPECT_EQ(server::load_config(h.svc->settings())["library_paths"], json::object());
}

// The broken file exists, so it passes the path check that stops a missing one, and the failure
// comes from building the new library. The Brain in use must survive that.
TEST(LibraryPath, AFailedSwitchKeepsTheOldBrainServing) {
    ServiceHarness h;
    auto brain = h.load_demo();
    const fs::path bad = h.home / "broken.sqlite";
    std::ofstream(bad) << "not sqlite";
    auto answer =
        body_json(h.post("/api/library_path", json{{"kind", "serato"}, {"path", bad.string()}}));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("switch failed: ")) << answer;
    EXPECT_EQ(h.svc->brain(), brain);
    // The old Brain may be stopped only once its successor has been built. Stopping it first would
    // leave a stopped Brain in service after a failure like this one.
    EXPECT_FALSE(brain->stop_event().is_set());
    EXPECT_EQ(h.get("/api/state").status, 200);
}

// Tries each refused name through the route, then goes past the route to the Brain and the
// service, which must refuse it by themselves.
TEST(LibraryKind, AKindWithoutAReaderIsRefusedAndNothingChanges) {
    ServiceHarness h;
    auto first = h.load_demo();
    server::save_config(
        h.svc->settings(),
        json{{"library_kind", "serato"}, {"machine_id", "box"}, {"lan_key", h.svc->lan_key()}});
    // The raw text is kept, not the parsed JSON, so a refusal that rewrote the file with the same
    // values in another layout would be noticed too.
    const auto config_before = core::read_file(server::config_path(h.svc->settings()));
    std::vector<std::string> refused = kinds_not_built();
    // These two are added whatever the build contains, so the list has entries even when every
    // known kind has a reader, and taking its front below is valid.
    refused.insert(refused.end(), {"cdj", "Serato"});
    for (const std::string& kind : refused) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(body_json(h.post("/api/library_kind", json{{"kind", kind}})),
                  (json{{"ok", false},
                        {"error",
                         "this build has no reader for " + kind + " libraries " + reads_text()}}));
        EXPECT_EQ(core::read_file(server::config_path(h.svc->settings())), config_before);
        EXPECT_EQ(h.svc->brain(), first);
        EXPECT_FALSE(first->stop_event().is_set());
        EXPECT_EQ(body_json(h.get("/api/status"))["library_kind"], "serato");
    }
    // Nor can a Brain be built for it, under any name.
    const std::string unbuilt = refused.front();
    EXPECT_THROW(server::Brain(demo_library().string(), unbuilt), std::invalid_argument);
    // A direct call gets its own exception type, where the Brain's constructor reports the same
    // name as an invalid argument.
    EXPECT_THROW(h.svc->switch_library(unbuilt, demo_library().string()), server::KindUnavailable);
}

// A service whose build reads Serato only: a djay choice is refused, config.json keeps its bytes
// and the Serato library stays current.
TEST(LibraryKind, ABuildWithoutADjayReaderRefusesDjay) {
    // The list is given explicitly, so the outcome is the same in a build that does have a djay
    // reader.
    ServiceHarness h({}, false, {sources::find_kind("serato")});
    auto first = h.load_demo();
    server::save_config(h.svc->settings(), json{{"library_kind", "serato"}});
    const auto config_before = core::read_file(server::config_path(h.svc->settings()));
    EXPECT_EQ(body_json(h.post("/api/library_kind", json{{"kind", "djay"}})),
              (json{{"ok", false},
                    {"error", "this build has no reader for djay libraries (it reads: serato)"}}));
    EXPECT_EQ(core::read_file(server::config_path(h.svc->settings())), config_before);
    EXPECT_EQ(h.svc->brain(), first);
    EXPECT_FALSE(first->stop_event().is_set());
    const auto status = body_json(h.get("/api/status"));
    EXPECT_EQ(status["library_kind"], "serato");
    EXPECT_EQ(status["kinds"].size(), 1u);
}

// Takes one kind through three states: in use but not found, found after its path is saved, and
// chosen again while already in use.
TEST(LibraryKind, RefusesMissingKindsAndSkipsASwitchToTheSameKind) {
    ServiceHarness h;
    auto first = h.load_demo();
    auto refused = body_json(h.post("/api/library_kind", json{{"kind", "serato"}}));
    EXPECT_EQ(refused, (json{{"ok", false}, {"error", "no serato library found on this machine"}}))
        << "the demo library's path is not saved, so Serato is not found";
    // Loading the demo library saved no kind either, so a refused choice that wrote one would show
    // up here.
    EXPECT_FALSE(server::load_config(h.svc->settings()).contains("library_kind"));

    // Once its path is saved, Serato is found on this machine; the switch replaces the Brain and
    // stops the old one.
    auto answer = body_json(
        h.post("/api/library_path", json{{"kind", "serato"}, {"path", demo_library().string()}}));
    // Posting a path for the kind in use reloads it, even though this is the file already loaded.
    // Posting just the same kind, further down, does not.
    EXPECT_EQ(answer["switched"], true);
    auto second = h.svc->brain();
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->stop_event().is_set());
    EXPECT_FALSE(second->stop_event().is_set());
    // The next request depends on this: a kind that isn't among those found is refused with "no
    // serato library found on this machine", as at the start of the test.
    ASSERT_NE(
        std::find(second->available_kinds().begin(), second->available_kinds().end(), "serato"),
        second->available_kinds().end());

    EXPECT_EQ(body_json(h.post("/api/library_kind", json{{"kind", "serato"}})),
              (json{{"ok", true}, {"kind", "serato"}, {"switched", false}}));
    EXPECT_EQ(h.svc->brain(), second);
    EXPECT_EQ(server::load_config(h.svc->settings())["library_kind"], "serato");
}

// Each kind builds its own library under its own name, and the choice is saved only once the
// switch succeeded.
TEST(LibraryKind, TheChoiceIsSavedOnlyAfterASuccessfulSwitch) {
    // The fake kind's hook holds a reference to this flag, so changing it later changes how the
    // next load ends without registering another kind.
    bool fail = true;
    auto flaky = fake_kind("flaky", "Flaky DJ",
                           {[&] {
                                // Thrown while the library is being built. The text reaches the
                                // page unchanged after "switch failed: ".
                                if (fail) throw std::runtime_error("the database is locked");
                            },
                            {}});
    ServiceHarness h({}, true, {sources::find_kind("serato"), &flaky});
    auto first = h.load_demo();
    server::save_config(h.svc->settings(), json{{"library_kind", "serato"}});

    EXPECT_EQ(body_json(h.post("/api/library_kind", json{{"kind", "flaky"}})),
              (json{{"ok", false}, {"error", "switch failed: the database is locked"}}));
    EXPECT_EQ(server::load_config(h.svc->settings())["library_kind"], "serato");
    EXPECT_EQ(h.svc->brain(), first);

    // The same request is sent again and now succeeds, so an earlier failure doesn't bar a kind
    // from being chosen.
    fail = false;
    EXPECT_EQ(body_json(h.post("/api/library_kind", json{{"kind", "flaky"}})),
              (json{{"ok", true}, {"kind", "flaky"}, {"switched", true}}));
    EXPECT_EQ(server::load_config(h.svc->settings())["library_kind"], "flaky");
    auto now = h.svc->brain();
    EXPECT_EQ(now->library_kind(), "flaky");
    EXPECT_EQ(now->lib().all_tracks().size(), std::size_t(FAKE_KIND_TRACKS));
    auto status = body_json(h.get("/api/status"));
    EXPECT_EQ(status["library_kind"], "flaky");
    EXPECT_EQ(status["tracks"], FAKE_KIND_TRACKS);
    // A kind that follows no decks gets no watcher (the Serato Brain's is still ending).
    EXPECT_EQ(h.svc->watcher_threads(), 1u);
}

// Compares the whole list of kinds twice, before and after a library is loaded, so a field that is
// added, lost or out of order fails the test.
TEST(Status, ListsTheRegisteredKindsWithTheirNames) {
    auto net = fake_kind("net", "Net Players");
    net.always_offered = true;
    // With no probe to call, "found" can be true for this kind only because it is always offered.
    net.probe = {};
    ServiceHarness h({}, false, {sources::find_kind("serato"), &net});
    const json expected = {{{"name", "serato"},
                            {"display_name", "Serato DJ"},
                            {"found", false},
                            {"network", false},
                            {"library_file", "master.sqlite"}},
                           {{"name", "net"},
                            {"display_name", "Net Players"},
                            {"found", true},
                            {"network", true},
                            {"library_file", ""}}};
    EXPECT_EQ(body_json(h.get("/api/status"))["kinds"], expected) << "no library";
    auto brain = h.load_demo();
    // The kind in use is found, whatever detection says, and tells what it read.
    json loaded = expected;
    // Starts from a copy of the expected list and changes the first entry alone. The network
    // kind's entry must stay as it was, without path, tracks or loading time.
    loaded[0]["found"] = true;
    loaded[0]["path"] = demo_library().string();
    loaded[0]["tracks"] = brain->lib().all_tracks().size();
    loaded[0]["loaded_at"] = brain->started_at();
    const json status = body_json(h.get("/api/status"));
    EXPECT_EQ(status["kinds"], loaded);
    EXPECT_EQ(status["library_path"], demo_library().string());
}

// The status page's view of the settings file comes from what the service last read or saved: an
// edit behind its back is not read per poll, and the next save through the service shows at once.
TEST(Status, SeesTheServicesOwnSavesWithoutReadingTheFileEachPoll) {
    auto folder_kind = fake_kind("folders", "Folder DJ");
    folder_kind.accepts_folder = true;
    ServiceHarness h({}, false, {sources::find_kind("serato"), &folder_kind});
    h.load_demo();
    const auto& settings = h.svc->settings();
    const std::string folder = (h.home / "Library").string();
    fs::create_directories(folder);
    EXPECT_EQ(body_json(h.get("/api/status"))["library_paths"], json::object());

    // Writes the file directly, past the service. The path in it need not exist, because the
    // status reports what is saved and doesn't check it.
    core::write_file_atomic(
        server::config_path(settings),
        json{{"library_paths", {{"serato", "/elsewhere/master.sqlite"}}}}.dump());
    // The file now names a Serato path, yet the answer is still the empty map the service
    // remembered from before the edit.
    EXPECT_EQ(body_json(h.get("/api/status"))["library_paths"], json::object());

    ASSERT_EQ(
        body_json(h.post("/api/library_path", json{{"kind", "folders"}, {"path", folder}}))["ok"],
        true);
    // The save read the file afresh, so the edit survives it and shows too.
    const json both = {{"serato", "/elsewhere/master.sqlite"}, {"folders", folder}};
    EXPECT_EQ(body_json(h.get("/api/status"))["library_paths"], both);
    EXPECT_EQ(server::load_config(settings)["library_paths"], both);
    EXPECT_EQ(body_json(h.post("/api/library_path", json{{"kind", "folders"}, {"path", ""}}))["ok"],
              true);
    // Removing one kind's path leaves the others, including the one that came in through the
    // direct edit.
    EXPECT_EQ(body_json(h.get("/api/status"))["library_paths"],
              (json{{"serato", "/elsewhere/master.sqlite"}}));
}

// What the pages are told about the library just loaded: nothing found on this computer (the
// network kind was taken for want of anything else), an empty library, or nothing at all.
TEST(Start, TheNoticeSaysWhenNothingWasFoundOrTheLibraryIsEmpty) {
    // This kind's probe finds nothing, so a start without a path passes it over and is left with
    // the network kind, which is offered regardless.
    auto desk = fake_kind("desk", "Desk DJ");
    desk.probe = [](const library::KindContext&) { return false; };
    auto net = fake_kind("net", "Net Players");
    net.always_offered = true;
    net.probe = [](const library::KindContext&) { return false; };
    auto empty_build = [](const library::KindContext&, const std::string&) {
        return std::make_unique<library::BridgedLibrary>(std::vector<library::TrackPtr>{},
                                                         std::vector<library::Crate>{});
    };
    net.build = empty_build;
    {
        // The inner block destroys this service before the probe is replaced below, as the harness
        // was given a pointer to that kind.
        ServiceHarness h(any_port(), false, {&desk, &net});
        ::testing::internal::CaptureStdout();
        auto brain = h.svc->start();
        // Ends the capture before the first ASSERT, which would otherwise return from the test
        // with standard output still redirected.
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(brain);
        EXPECT_EQ(brain->library_kind(), "net");
        const std::string notice =
            "No DJ software was found on this computer. Tavelo is waiting for Net Players "
            "equipment on the network. Pick your DJ software on the status page, or start "
            "Tavelo with --library-kind KIND PATH.";
        EXPECT_EQ(brain->notice(), notice);
        // The same text goes to three places: the console, indented by two spaces, and the status
        // and state answers.
        EXPECT_NE(out.find("  " + notice + "\n"), std::string::npos) << out;
        EXPECT_EQ(body_json(h.get("/api/status"))["notice"], notice);
        EXPECT_EQ(body_json(h.get("/api/state"))["notice"], notice);
        // Chosen by the DJ, the same empty library only says that it is empty.
        auto chosen = h.svc->switch_library("net");
        EXPECT_EQ(chosen->notice(),
                  "The Net Players library has no tracks. Add music to it in Net Players, or "
                  "pick another library on the status page.");
        // The desk kind keeps the fake's own build, which gives it tracks, so there is nothing to
        // tell.
        EXPECT_EQ(h.svc->switch_library("desk")->notice(), "");
    }
    // A probe that finds its library counts, even for a network kind.
    net.probe = [](const library::KindContext&) { return true; };
    ServiceHarness h(any_port(), false, {&desk, &net});
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // beginning of the notice. The library is as empty as before, but it was found, so the text
    // about missing DJ software gives way to the one about missing tracks.
    EXPECT_EQ(h.svc->start()->notice().rfind("The Net Players library has no tracks.", 0), 0u);
}

// The status page's path field goes by the same test as the command line: a file another kind
// claims is that kind's, which is then chosen; a file no kind claims stays with the chosen kind.
TEST(LibraryPath, AnotherKindsLibraryGoesToThatKind) {
    auto desk = fake_kind("desk", "Desk DJ");
    // Goes by the file name alone, so desk.lib is claimed and other.lib below is not.
    desk.claims = [](const std::filesystem::path& p) { return p.filename() == "desk.lib"; };
    ServiceHarness h({}, false, {sources::find_kind("serato"), &desk});
    h.load_demo();
    const std::string file = (h.home / "desk.lib").string();
    std::ofstream(file) << "desk";
    // The request says serato, but the claim decides: the answer, the new Brain and the saved kind
    // all say desk.
    json r = body_json(h.post("/api/library_path", json{{"kind", "serato"}, {"path", file}}));
    EXPECT_EQ(r, (json{{"ok", true}, {"kind", "desk"}, {"switched", true}}));
    EXPECT_EQ(h.svc->brain()->library_kind(), "desk");
    const json config = server::load_config(h.svc->settings());
    EXPECT_EQ(config["library_kind"], "desk");
    // The path is filed under the kind that claimed it, and no entry is made for the kind that was
    // posted.
    EXPECT_EQ(config["library_paths"], (json{{"desk", file}}));

    const std::string other = (h.home / "other.lib").string();
    std::ofstream(other) << "other";
    r = body_json(h.post("/api/library_path", json{{"kind", "desk"}, {"path", other}}));
    EXPECT_EQ(r["kind"], "desk");
    EXPECT_EQ(server::load_config(h.svc->settings())["library_paths"]["desk"], other);
}

TEST(Start, APathOnTheCommandLineLoadsSeratoAndTheServiceListens) {
    ServiceHarness h(any_port());
    auto brain = h.svc->start(demo_library().string());
    ASSERT_TRUE(brain);
    EXPECT_EQ(brain->library_kind(), "serato");
    EXPECT_EQ(h.svc->brain(), brain);
    // The settings ask for port 0, so a positive number shows that this is the port really bound.
    EXPECT_GT(h.svc->port(), 0);
    EXPECT_EQ(h.svc->boot_error(), "");
    h.svc->stop();
    h.svc->stop();  // twice is harmless
}

// The first service has to be listening for the whole test. The second is given its actual port
// and must give up before it touches a library.
TEST(Start, ASecondServiceOnTheSamePortIsRefusedBeforeLoadingAnything) {
    ServiceHarness first(any_port());
    first.svc->start(demo_library().string());
    server::Settings same;
    same.PORT = first.svc->port();
    bool built = false;
    server::ServiceOptions options;
    // Replaces the building of a Brain by a flag, so an attempt to load would be seen even if
    // start threw afterwards.
    options.make_brain = [&](const std::string&, const std::optional<std::string>&) {
        built = true;
        return std::shared_ptr<server::Brain>();
    };
    same.HOME = first.home.path();
    server::Service second(same, test_pages(), options);
    EXPECT_THROW(second.start(demo_library().string()), server::AlreadyRunning);
    EXPECT_FALSE(built);
    try {
        second.refuse_if_already_running();
    } catch (const server::AlreadyRunning& e) {
        // One side is a C string and the other a std::string, so the text is compared and not the
        // pointers.
        EXPECT_EQ(e.what(), "Tavelo is already running on port " +
                                std::to_string(first.svc->port()) +
                                " in a terminal - stop it there with Ctrl-C first.");
    }
}

// Eight threads ask for five switches each, and the builder counts how many builds are in progress
// at once.
TEST(Switch, SwitchesRunOneAfterAnother) {
    std::atomic<int> active{0}, most{0}, built{0};
    server::ServiceOptions options;
    options.start_watchers = false;
    options.make_brain = [&](const std::string&, const std::optional<std::string>&) {
        int now = ++active;
        // Raises the recorded maximum without a lock. A failed exchange loads the current value
        // into seen and the test is repeated: with now at 2 and seen at 1, another thread storing
        // 3 first makes seen 3, and the loop ends without lowering it.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Stretches the build so that two switches running side by side would overlap here and
        // push the count to 2.
        for (int i = 0; i < 2000; ++i) std::this_thread::yield();  // a build takes a while
        --active;
        ++built;
        return std::shared_ptr<server::Brain>();
    };
    server::Settings s;
    s.HOME = fs::temp_directory_path();
    server::Service svc(s, test_pages(), options);
    std::vector<std::thread> adopters;
    for (int i = 0; i < 8; ++i)
        adopters.emplace_back([&] {
            for (int n = 0; n < 5; ++n) svc.switch_library("serato");
        });
    // The threads use the service and the counters by reference, so they must end before the
    // totals are read and before those locals go.
    for (auto& t : adopters) t.join();
    // Eight times five: no request is dropped or merged with another, even though they all ask for
    // the same kind.
    EXPECT_EQ(built, 40);
    EXPECT_EQ(most, 1);
}

// The abandoned load keeps running after the Service that started it is gone, on copies of its
// own; the library it built is dropped when it ends.
TEST(Start, ALoadThatTakesTooLongIsAbandonedAndOwnsWhatItUses) {
    std::promise<void> release, gone;
    // A shared future can be copied, which the hook needs because a std::function must be
    // copyable. Each copy waits for the same release.
    auto gate = release.get_future().share();
    auto slow =
        fake_kind("slow", "Rekordbox", {[gate] { gate.wait(); }, [&] { gone.set_value(); }});
    slow.load_timeout_s = [](const library::KindContext&) { return 0.0; };
    auto h = std::make_unique<ServiceHarness>(any_port(), false, sources::KindList{&slow});
    try {
        // The load is held at the gate until the test opens it, so the time-out comes on a machine
        // of any speed. The message uses the display name, not "slow", and shows the limit of 0.0
        // as 0s.
        h->svc->build_with_timeout(slow, 0.0, std::nullopt);
        ADD_FAILURE() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Rekordbox didn't respond within 0s -- it's probably still busy (analyzing your "
            "library, for example). Let it finish, then try again.");
    }
    // The order matters. The service goes first, while the load is still held, so a destructor
    // that waited for the load would hang here. Only then is the load let go, to finish without
    // its service.
    h->svc.reset();
    release.set_value();
    // The second hook sets this promise through a reference, so the test must not leave before it
    // has run.
    gone.get_future().wait();
    h.reset();
}

// A switch joins the watcher threads of the Brains that earlier switches stopped.
TEST(Switch, FinishedWatchersAreJoinedAtTheNextSwitch) {
    // Each switch stops the Brain before it. At most two watchers may remain: the new Brain's and
    // that of the Brain just replaced. If none were joined, the fourth round would count four.
    ServiceHarness h({}, true);
    for (int i = 0; i < 4; ++i) {
        h.load_demo();
        EXPECT_LE(h.svc->watcher_threads(), 2u) << "switch " << i;
    }
}

}  // namespace
}  // namespace tavelo::testing
