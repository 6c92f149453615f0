// Every route of the service answered through Service::handle, without sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "json_shape.h"
#include "library/unicode_text.h"
#include "server/brain.h"
#include "server/http_checks.h"
#include "server/http_routes.h"
#include "server/ui/home_screen.h"
#include "server_fixture.h"

namespace tavelo::testing {
namespace {

using nlohmann::json;
using server::Reply;

// Gives each test its own service with the demo library loaded. Tests send requests through h,
// which answers them as the service would, and look at the resulting state through brain. That
// pointer keeps the brain loaded in SetUp, so after a switch of library it would no longer be the
// one the service uses; one test compares the two to show that no switch took place.
class Routes : public ::testing::Test {
  protected:
    void SetUp() override {
        brain = h.load_demo();
        ASSERT_TRUE(brain);
        // The tests assume a library of some size: a search must be able to exceed its limit, and
        // first_track must find something.
        ASSERT_GT(brain->lib().all_tracks().size(), 100u);
    }
    // The first playable library track.
    library::TrackPtr first_track() const {
        // Skips tracks marked missing and gives null when no other is left.
        for (const auto& t : brain->lib().all_tracks())
            if (!t->is_missing) return t;
        return nullptr;
    }
    // Keeps the id's own type, number or text. JSON comparison is strict about this: the number 5
    // does not equal the text "5", so a converted id would fail against the service's answers.
    json id_of(const library::TrackPtr& t) const {
        return t->id.is_int() ? json(t->id.as_int()) : json(t->id.as_text());
    }
    ServiceHarness h;
    std::shared_ptr<server::Brain> brain;
};

TEST_F(Routes, GetRoutesAnswerWithTheirTypesAndKeys) {
    // The rows about the current track need one to be playing, so a pick comes before the table.
    ASSERT_EQ(h.post("/api/pick", json{{"id", id_of(first_track())}}).status, 200);
    struct Case {
        std::string path;
        int status;
        std::string type;
        std::function<void(const Reply&)> check;
    };
    // An empty check means that only the status and content type are compared. The pages are
    // compared whole with the test pages, while the JSON rows check key shapes and a few fixed
    // values.
    const std::vector<Case> cases = {
        {"/", 200, server::HTML_TYPE,
         [](const Reply& r) { EXPECT_EQ(r.body, test_pages().phone); }},
        {"/status", 200, server::HTML_TYPE,
         [](const Reply& r) { EXPECT_EQ(r.body, test_pages().status); }},
        {"/overlay", 200, server::HTML_TYPE, {}},
        {"/api/qr.svg", 200, server::SVG_TYPE,
         [](const Reply& r) { EXPECT_TRUE(r.body.starts_with("<svg")); }},
        {"/icon.svg", 200, server::SVG_TYPE,
         [](const Reply& r) { EXPECT_TRUE(r.body.starts_with("<svg")); }},
        {"/manifest.webmanifest", 200, server::MANIFEST_TYPE,
         [](const Reply& r) {
             // A phone can install the page from it: a name, the page to open, a served icon.
             auto j = body_json(r);
             EXPECT_EQ(j["start_url"], "/");
             EXPECT_EQ(j["display"], "standalone");
             ASSERT_FALSE(j["icons"].empty());
             EXPECT_EQ(j["icons"][0]["src"], "/icon.svg");
         }},
        {"/api/status", 200, server::JSON_TYPE,
         [](const Reply& r) {
             auto j = body_json(r);
             // Both groups of keys must be in the same answer: the general status and the
             // addresses shown to the user.
             expect_shape(j, STATUS_KEYS, "status");
             expect_shape(j, STATUS_ADDRESS_KEYS, "status");
             EXPECT_EQ(j["library_kind"], "serato");
             EXPECT_EQ(j["device"], "computer");
             EXPECT_TRUE(
                 std::regex_match(j["phone_url"].get<std::string>(),
                                  std::regex(R"(http://[0-9.]+:7777/\?key=[A-Za-z0-9_-]{43})")));
             // On the device "computer" the overlay address is localhost and carries no key. The
             // tablet case in the next test expects a network address with one.
             EXPECT_EQ(j["overlay_url"], "http://localhost:7777/overlay");
             expect_shape(j["current"], TRACK_KEYS, "status current");
         }},
        {"/api/nowplaying", 200, server::JSON_TYPE,
         [](const Reply& r) {
             auto j = body_json(r);
             EXPECT_EQ(j["playing"], true);
             expect_shape(j, TRACK_KEYS, "nowplaying");
             expect_shape(j, {{"deck", Shape::Str}}, "nowplaying");
         }},
        {"/nowplaying.txt", 200, server::TEXT_UTF8_TYPE,
         [this](const Reply& r) {
             // The text is artist, hyphen, title, with no newline at the end, since the whole body
             // is compared.
             auto t = first_track();
             EXPECT_EQ(r.body, t->artist + " - " + t->title);
         }},
        {"/api/state", 200, server::JSON_TYPE,
         [](const Reply& r) {
             auto j = body_json(r);
             expect_snapshot(j, "state");
             // "manual" follows from the pick made at the top of this test.
             EXPECT_EQ(j["source"], "manual");
             EXPECT_FALSE(j["suggestions"].empty());
             // The suggestions name the track they were made for, and it must be the current one,
             // not an earlier one.
             EXPECT_EQ(j["suggestions_for"], j["current"]["id"]);
         }},
        {"/api/plans", 200, server::JSON_TYPE,
         [](const Reply& r) {
             // Without a host the route still answers 200; the failure is told by ok and error,
             // and the list is present but empty.
             auto j = body_json(r);
             EXPECT_EQ(j["ok"], false);
             EXPECT_EQ(j["plans"], json::array());
             EXPECT_EQ(j["error"], server::PLANS_NEED_HOST);
         }},
        {"/api/search?q=a", 200, server::JSON_TYPE,
         [](const Reply& r) { EXPECT_EQ(body_json(r), json::array()); }},
        {"/api/nothing", 404, server::TEXT_TYPE,
         [](const Reply& r) { EXPECT_EQ(r.body, "not found"); }},
        {"/api/state/", 404, server::TEXT_TYPE, {}},
    };
    for (const auto& c : cases) {
        // Adds the path to any failure inside the loop, which would otherwise not tell which row
        // it came from.
        SCOPED_TRACE(c.path);
        Reply r = h.get(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type, c.type);
        if (c.check) c.check(r);
    }
}

TEST_F(Routes, OverlayPlaceholderFollowsTheDevice) {
    Reply r = h.get("/overlay");
    // The stored page holds a placeholder that must be gone once it is served; the two checks
    // after this show what a computer gets in its place.
    EXPECT_EQ(r.body.find(server::OVERLAY_PLACEHOLDER), std::string::npos);
    EXPECT_NE(r.body.find("class=\"slide\""), std::string::npos);
    EXPECT_NE(r.body.find("animation:slide 1s"), std::string::npos);

    // The device is part of the settings a service is built with, so the tablet needs a second
    // harness instead of a change to the fixture's.
    server::Settings tablet;
    tablet.DEVICE = "tablet";
    ServiceHarness t(tablet);
    t.load_demo();
    Reply f = t.get("/overlay");
    EXPECT_EQ(f.body.find(server::OVERLAY_PLACEHOLDER), std::string::npos);
    // The word must be missing from the whole page, class name included, so no trace of the
    // sliding version is left on a tablet.
    EXPECT_EQ(f.body.find("slide"), std::string::npos);
    EXPECT_NE(f.body.find("animation:fade 1s"), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(body_json(t.get("/api/status"))["overlay_url"].get<std::string>(),
                          std::regex(R"(^http://[0-9.]+:7777/overlay\?key=[A-Za-z0-9_-]{43}$)")));
}

TEST_F(Routes, PostRoutesAnswerWithTheirKeys) {
    auto t = first_track();
    auto snapshot = [](const Reply& r) { expect_snapshot(body_json(r), "snapshot"); };
    // Plan routes that cannot do their work still answer with the full snapshot and add plan_error
    // to it, so a page can redraw itself and show the reason.
    auto with_plan_error = [](const Reply& r) {
        auto j = body_json(r);
        expect_snapshot(j, "plan");
        expect_shape(j, {{"plan_error", Shape::Str}}, "plan");
        EXPECT_FALSE(j["plan_error"].get<std::string>().empty());
    };
    // These refusals come with status 200, so a caller has to look at ok and not just at the
    // status.
    auto ok_false_with_error = [](const Reply& r) {
        auto j = body_json(r);
        EXPECT_EQ(j["ok"], false);
        expect_shape(j, {{"error", Shape::Str}}, "refusal");
    };
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::function<void(const Reply&)> check;
    };
    // The rows run from top to bottom against one service, so each starts from the state the
    // earlier ones left. The rows with an empty body show that these routes need no fields.
    const std::vector<Case> cases = {
        {"/api/pick", json{{"id", id_of(t)}}.dump(), 200, snapshot},
        {"/api/rate", json{{"id", id_of(t)}, {"verdict", "yes"}}.dump(), 200, snapshot},
        {"/api/request", json{{"id", 4}, {"action", "dismiss"}}.dump(), 200, snapshot},
        {"/api/requests_open", json{{"open", true}}.dump(), 200, snapshot},
        {"/api/controls", json{{"lean", 1}}.dump(), 200, snapshot},
        {"/api/plan/load", json{{"id", 3}}.dump(), 200, with_plan_error},
        {"/api/plan/replan", "", 200, with_plan_error},
        {"/api/plan/clear", "", 200, snapshot},
        {"/api/reset", "", 200, snapshot},
        {"/api/login_item", json{{"enabled", true}}.dump(), 200,
         [](const Reply& r) {
             auto j = body_json(r);
             EXPECT_EQ(j["ok"], true);
             EXPECT_EQ(j["supported"], true);
             EXPECT_EQ(j["enabled"], true);
         }},
        {"/api/support", json{{"note", "help"}}.dump(), 200,
         [](const Reply& r) {
             auto j = body_json(r);
             EXPECT_EQ(j["ok"], false);
             EXPECT_EQ(j["error"], server::SUPPORT_NEEDS_HOST);
         }},
        {"/api/open_url", json{{"url", "http://example.invalid/x"}}.dump(), 200,
         [](const Reply& r) {
             // No hook for opening addresses is installed in this fixture, so the answer is a bare
             // false. The test with hooks further down covers the other case.
             EXPECT_EQ(body_json(r), (json{{"ok", false}}));
         }},
        {"/api/quit", "", 200,
         [](const Reply& r) {
             EXPECT_EQ(body_json(r),
                       (json{{"ok", false}, {"error", "quit from the menu bar or tray"}}));
         }},
        {"/api/diagnostics", "", 200,
         [](const Reply& r) {
             auto j = body_json(r);
             EXPECT_EQ(j["ok"], true);
             expect_shape(j, {{"path", Shape::Str}}, "diagnostics");
         }},
        {"/api/library_kind", json{{"kind", "vinyl"}}.dump(), 200, ok_false_with_error},
        {"/api/library_path", json{{"kind", "vinyl"}, {"path", "/"}}.dump(), 200,
         ok_false_with_error},
        {"/api/nothing", "", 404, [](const Reply& r) { EXPECT_EQ(r.body, "not found"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // post_text sends the body exactly as written, which the rows with an empty body need.
        Reply r = h.post_text(c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.check) c.check(r);
    }
}

TEST_F(Routes, PickAndRateWorkOnLibraryTracksOnly) {
    auto t = first_track();
    // An id that is not in the library changes nothing and still answers the snapshot.
    for (json bad : {json(987654321), json("no-such-id"), json(nullptr), json::array()}) {
        // The four ids are an unknown number, an unknown text, a null and an array, so both wrong
        // values and wrong types go through the same path.
        auto j = body_json(h.post("/api/pick", json{{"id", bad}}));
        EXPECT_TRUE(j["current"].is_null()) << bad;
        EXPECT_EQ(j["source"], "waiting");
    }
    // The whole object is compared: with nothing playing there are no track keys at all, not even
    // empty ones.
    EXPECT_EQ(body_json(h.get("/api/nowplaying")), (json{{"playing", false}}));
    EXPECT_EQ(h.get("/nowplaying.txt").body, "");

    // Pages send ids as numbers or texts.
    auto j = body_json(h.post("/api/pick", json{{"id", t->id.text()}}));
    // The id was sent as text, but the snapshot gives it back in the library's own type.
    EXPECT_EQ(j["current"]["id"], id_of(t));
    EXPECT_EQ(j["source"], "manual");
    // Only the valid pick counts as a play; the four bad ones before it added nothing.
    EXPECT_EQ(brain->live().tracks_played, 1);

    // Reads the rating back through the search route, so the checks cover what a page would show.
    // If the track is not found it records a failure, because the null it then returns would
    // otherwise satisfy the checks that expect a cleared rating.
    auto rating_in_search = [&]() {
        auto hits = body_json(h.get("/api/search?q=" + library::detail::to_lower(t->title)));
        for (const auto& hit : hits)
            if (hit["id"] == id_of(t)) return hit["rating"];
        ADD_FAILURE() << "track not found by its title";
        return json();
    };
    h.post("/api/rate", json{{"id", id_of(t)}, {"verdict", "yes"}});
    EXPECT_EQ(rating_in_search(), "yes");
    // A verdict the service does not know clears the "yes" set just before, rather than leaving
    // it.
    h.post("/api/rate", json{{"id", id_of(t)}, {"verdict", "maybe"}});
    EXPECT_TRUE(rating_in_search().is_null());
    // Sets a rating first, so that the next post has something to clear.
    h.post("/api/rate", json{{"id", id_of(t)}, {"verdict", "no"}});
    h.post("/api/rate", json{{"id", id_of(t)}});  // a missing verdict clears too
    EXPECT_TRUE(rating_in_search().is_null());
}

// The phone moves the controls while the status page saves a library path: every save that was
// answered must still be in config.json.
TEST_F(Routes, ConcurrentSavesFromDifferentRoutesAreAllKept) {
    // Eight threads read this flag while the main thread sets it, so it has to be atomic.
    std::atomic<bool> done{false};
    std::vector<std::thread> phones;
    for (int t = 0; t < 8; ++t)
        phones.emplace_back([&, t] {
            // The formula stays within -2 to 2, the range the service allows, and changes with
            // each round. For t = 3 and i = 4 it is 7 % 5 - 2 = 0.
            for (int i = 0; !done; ++i) h.post("/api/controls", json{{"lean", (t + i) % 5 - 2}});
        });
    // The last path whose save was answered with ok. A refused save leaves it alone, so the file
    // is held only to what the service confirmed.
    std::string last;
    for (int i = 0; i < 30; ++i) {
        // A kind that is not the current one: the path is only saved, nothing switches.
        const auto path = (h.home.path() / ("vdj-" + std::to_string(i))).string();
        // Puts a real file at the path, so the save names something that exists.
        std::ofstream(path) << "x";
        if (body_json(h.post("/api/library_path", json{{"kind", "virtualdj"}, {"path", path}}))
                .value("ok", false))
            last = path;
        // Reads the file from disk straight after the answer, while the other threads go on
        // saving. A route that wrote back an older copy of the whole config would bring back the
        // previous path and fail here.
        EXPECT_EQ(server::load_config(h.svc->settings())["library_paths"].value("virtualdj", ""),
                  last)
            << "an acknowledged save was lost";
    }
    done = true;
    // The threads use h and done by reference and must end before either goes away; destroying a
    // thread that is still joinable would also terminate the program.
    for (auto& th : phones) th.join();
    EXPECT_FALSE(last.empty());
    // The controls must be in the file as well, so neither kind of save has pushed out the other.
    EXPECT_TRUE(server::load_config(h.svc->settings()).contains("controls"));
}

// A change that cannot be saved still applies for the session, but the answer says it was not
// saved instead of a plain 200.
TEST_F(Routes, SavesThatFailAreAnsweredAsErrors) {
    const auto t = first_track();
    ASSERT_TRUE(t);
    // config.json's place is taken by a folder, so the settings cannot be written.
    const auto config = server::config_path(h.svc->settings());
    std::filesystem::create_directories(config);
    struct Case {
        const char* name;
        std::function<void()> break_it;
        std::string path;
        json body;
        int status;
        std::string error;
    };
    // Rows run in order and the damage adds up: the store is first closed and then removed
    // altogether. The last two need no step of their own, since the folder in config.json's place
    // already stops their save. Note the differing statuses: the library path route reports its
    // failure with 200.
    const std::vector<Case> cases = {
        {"closed store", [&] { brain->store()->close(); }, "/api/rate",
         json{{"id", id_of(t)}, {"verdict", "yes"}}, 500, "couldn't save the verdict"},
        {"no store", [&] { brain->drop_store_for_test(); }, "/api/rate",
         json{{"id", id_of(t)}, {"verdict", "no"}}, 500, "couldn't save the verdict"},
        {"controls", [] {}, "/api/controls", json{{"lean", 1}}, 500, "couldn't save the settings"},
        {"library path", [] {}, "/api/library_path",
         json{{"kind", "serato"}, {"path", demo_library().string()}}, 200,
         "couldn't save the settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.break_it();
        const Reply r = h.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        const json j = body_json(r);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["saved"], false);
        // rfind with position 0 matches only at the start, so the service may add the exact cause
        // after the fixed words.
        EXPECT_EQ(j.value("error", "").rfind(c.error, 0), 0u) << j.value("error", "");
    }
    // The verdict and the lean hold for the session all the same.
    EXPECT_EQ(brain->engine().ratings.at(t->id.text()), "no");
    // The value comes from the controls row above, whose save was answered with 500.
    EXPECT_EQ(body_json(h.get("/api/state"))["controls"]["lean"], 1);
}

TEST_F(Routes, ControlsAreClampedAndAnUnknownCrateIsDropped) {
    struct Case {
        json body;
        int lean;
        bool lift;
    };
    // The controls carry over from row to row. The second row sets lift, and the third, which does
    // not mention it, still expects true. A lean outside -2 to 2 is moved to the nearest end, so 5
    // gives 2 and -9 gives -2; one that is not a number gives 0. A lift of 0 counts as false.
    const std::vector<Case> cases = {
        {{{"lean", 5}}, 2, false},     {{{"lean", -9}, {"lift", true}}, -2, true},
        {{{"lean", "loud"}}, 0, true}, {{{"lift", 0}}, 0, false},
        {json::object(), 0, false},
    };
    for (const auto& c : cases) {
        auto controls = body_json(h.post("/api/controls", c.body))["controls"];
        EXPECT_EQ(controls["lean"], c.lean) << c.body;
        EXPECT_EQ(controls["lift"], c.lift) << c.body;
    }
    auto controls =
        body_json(h.post("/api/controls", json{{"crate", "No Such Crate"}}))["controls"];
    // The unknown name is not an error; the crate simply comes back empty.
    EXPECT_EQ(controls["crate"], "");
    // Lean and lift are saved for the next start; the crate never is.
    auto config = server::load_config(h.svc->settings());
    // The saved lean is the 0 that the last rows ended with, not the 2 or -2 from earlier ones.
    EXPECT_EQ(config["controls"]["lean"], 0);
    EXPECT_FALSE(config["controls"].contains("crate"));
}

TEST_F(Routes, SearchMatchesArtistAndTitleAndStopsAt25) {
    // %20 is a single space, so a blank query and a missing one both give an empty list instead of
    // the whole library.
    EXPECT_EQ(body_json(h.get("/api/search?q=%20")), json::array());
    EXPECT_EQ(body_json(h.get("/api/search")), json::array());
    // A letter pair most names hold gives more than 25 matches in this library.
    auto hits = body_json(h.get("/api/search?q=An"));
    // The exact size shows that the limit is reached; the pair "an" must therefore match at least
    // that many tracks in the demo library.
    ASSERT_EQ(hits.size(), server::SEARCH_LIMIT);
    for (const auto& hit : hits) {
        expect_shape(hit, TRACK_KEYS, "hit");
        expect_shape(hit, {{"rating", Shape::StrOrNull}}, "hit");
        // The query was sent as "An" and is compared in lower case here, because the search
        // ignores case. Artist and title are joined, as a match in either one is enough.
        auto text = library::detail::to_lower(hit["artist"].get<std::string>() + " " +
                                              hit["title"].get<std::string>());
        EXPECT_NE(text.find("an"), std::string::npos) << text;
    }
    // The first query parameter wins.
    auto t = first_track();
    // If the second q were used instead, the search would be for "zz" and not for this title.
    auto exact = body_json(h.get("/api/search?q=" + library::detail::to_lower(t->title) + "&q=zz"));
    EXPECT_FALSE(exact.empty());
}

TEST_F(Routes, MalformedBodiesAre400AndChangeNothing) {
    // Each pair is a declared length and a body. The length "abc" is not a number. "[1,2,3]" is
    // seven characters and "true" is four, so their lengths are right, and they are refused
    // because valid JSON that is not an object is not accepted either.
    const std::vector<std::pair<std::optional<std::string>, std::string>> bodies = {
        {"9", "{\"id\": 1"}, {"abc", "{}"},  {"7", "[1,2,3]"},
        {"4", "true"},       {"5", "hello"}, {"4", "{}"},  // longer than the body
    };
    for (const auto& [length, body] : bodies) {
        // Built by hand so that the declared length can disagree with the body.
        server::RequestView req;
        req.method = "POST";
        req.path = "/api/pick";
        req.host = "localhost:7777";
        req.remote_addr = "127.0.0.1";
        req.content_length = length;
        req.body = body;
        Reply r = h.svc->handle(req);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(body_json(r), (json{{"ok", false}, {"error", "bad request"}}));
    }
    // None of the bad requests may have reached the pick itself.
    EXPECT_FALSE(brain->current_id());
    // An empty body is the empty object.
    EXPECT_EQ(h.post_text("/api/reset", "").status, 200);
}

TEST_F(Routes, ForeignHostsOriginsAndDevicesAreRefusedAndChangeNothing) {
    auto t = first_track();
    for (std::string host : {"evil.example", "evil.example:7777", "djbox.evil.example"}) {
        Reply g = h.get("/api/state", host);
        EXPECT_EQ(g.status, 403);
        EXPECT_EQ(g.body, "forbidden");
        EXPECT_EQ(h.post_text("/api/pick", json{{"id", id_of(t)}}.dump(), "127.0.0.1", host).status,
                  403);
    }
    // Accepted are localhost, a plain IPv4 address, an IPv6 address in brackets and a name ending
    // in .local.
    for (std::string host :
         {"localhost:7777", "192.168.1.20:7777", "[::1]:7777", "djbox.local:7777"})
        EXPECT_EQ(h.get("/api/state", host).status, 200) << host;

    // A page of another origin, even on this computer.
    server::RequestView req;
    req.method = "POST";
    req.path = "/api/pick";
    req.host = "localhost:7777";
    req.origin = "http://evil.example";
    req.remote_addr = "127.0.0.1";
    req.body = json{{"id", id_of(t)}}.dump();
    req.content_length = std::to_string(req.body.size());
    EXPECT_EQ(h.svc->handle(req).status, 403);
    // The same request with the service's own origin goes through, which shows that the origin
    // alone caused the 403.
    req.origin = "http://localhost:7777";
    EXPECT_EQ(h.svc->handle(req).status, 200);
    // Clears the pick that just succeeded, so the pick from the phone at the end of this test has
    // to set the track itself.
    h.post_text("/api/reset", "");

    // Computer-changing routes from a phone on the network, even one with the LAN key.
    h.svc->lan_key();  // made before the snapshot
    // Kept to compare with the file after the refused calls.
    const auto before = server::load_config(h.svc->settings());
    const json refusal = {{"ok", false}, {"error", "Only from the computer Tavelo is running on."}};
    // Loops over the server's own list, so a route added there is tested here without a change.
    // The one body holds a real kind and path, so a library route that failed to refuse would have
    // something valid to act on and the checks below would show it.
    for (auto path : server::LOOPBACK_ONLY) {
        Reply r =
            h.post(std::string(path), json{{"kind", "serato"}, {"path", demo_library().string()}},
                   "192.168.1.20");
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(body_json(r), refusal) << path;
    }
    EXPECT_EQ(server::load_config(h.svc->settings()), before);
    // The same brain object as before means that no refused call switched the library.
    EXPECT_EQ(h.svc->brain(), brain);
    EXPECT_FALSE(
        std::filesystem::exists(server::home_data_folder(h.svc->settings()) / "diagnostics"));
    for (const auto& e :
         std::filesystem::directory_iterator(server::home_data_folder(h.svc->settings())))
        EXPECT_FALSE(e.path().filename().string().starts_with("diagnostics-")) << e.path();
    // The same from this computer works; the phone's own routes work from the phone.
    EXPECT_EQ(body_json(h.post_text("/api/diagnostics", "", "::1"))["ok"], true);
    EXPECT_EQ(
        body_json(h.post("/api/pick", json{{"id", id_of(t)}}, "192.168.1.20"))["current"]["id"],
        id_of(t));
}

TEST_F(Routes, DiagnosticsFileHoldsTheRecordAndTheDesktopLogTail) {
    const auto data = server::home_data_folder(h.svc->settings());
    std::filesystem::create_directories(data);
    {
        // The block around this stream closes the file, so all its lines are on disk before the
        // route reads it. Binary mode keeps the bytes exactly as written.
        std::ofstream log(data / "desktop.log", std::ios::binary);
        for (int i = 0; i < 250; ++i) log << "line " << i << "\n";
        log << "bad byte \xff here\n";
    }
    auto answer = body_json(h.post_text("/api/diagnostics", ""));
    ASSERT_EQ(answer["ok"], true);
    const std::filesystem::path path = answer["path"].get<std::string>();
    // The file must lie directly in the data folder, next to the log it quotes.
    EXPECT_EQ(path.parent_path(), data);
    EXPECT_TRUE(
        std::regex_match(path.filename().string(), std::regex(R"(diagnostics-\d{8}-\d{6}\.json)")));
    std::ifstream in(path);
    auto record = json::parse(in);
    expect_shape(record,
                 {{"version", Shape::Str},
                  {"library_kind", Shape::Str},
                  {"recent_log", Shape::Arr},
                  {"desktop_log_tail", Shape::Str}},
                 "diagnostics");
    const std::string tail = record["desktop_log_tail"];
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 200);
    EXPECT_EQ(tail.find("line 50\n"), std::string::npos);
    EXPECT_NE(tail.find("line 51\n"), std::string::npos);
    // The byte 0xff can never occur in UTF-8, which JSON text must be. It is replaced by U+FFFD,
    // the three bytes ef bf bd, and the words around it stay.
    EXPECT_NE(tail.find("bad byte \xef\xbf\xbd here"), std::string::npos);  // replaced, not dropped
}

TEST_F(Routes, RequestPlayMakesTheTrackCurrentAndRequestIdsMustBeWhole) {
    auto t = first_track();
    // The id is the number of the request; the track to play is named separately by track_id.
    auto j = body_json(
        h.post("/api/request", json{{"id", 7}, {"action", "play"}, {"track_id", t->track_id()}}));
    EXPECT_EQ(j["current"]["id"], id_of(t));
    EXPECT_EQ(j["source"], "manual");
    // A text and a fraction are both refused with 400, unlike the wrong ids sent to /api/pick,
    // which are answered with an unchanged snapshot.
    EXPECT_EQ(h.post("/api/request", json{{"id", "seven"}}).status, 400);
    EXPECT_EQ(h.post("/api/request", json{{"id", 1.5}}).status, 400);
    // A dismissal of a track not in the library changes nothing.
    auto d = body_json(h.post("/api/request", json{{"id", 8}, {"track_id", "0000"}}));
    // The track played by the first request is still current after both bad ids and the dismissal.
    EXPECT_EQ(d["current"]["id"], id_of(t));
}

TEST_F(Routes, RequestsOpenIsRecordedAndSurvivesASwitch) {
    EXPECT_EQ(body_json(h.post("/api/requests_open", json{{"open", false}}))["requests_open"],
              false);
    // Loads the library again while the service keeps running. The setting was put to false first
    // because open is the default: a value lost in the switch would come back as true.
    auto again = h.load_demo();
    EXPECT_EQ(body_json(h.get("/api/state"))["requests_open"], false);
    EXPECT_EQ(body_json(h.post_text("/api/requests_open", ""))["requests_open"],
              true);  // default: open
}

TEST(QuitAndOpenUrl, HooksRunOnlyWhenInstalledAndForTheHostedService) {
    // The hook may run on another thread after the answer is sent, so the test waits on a promise.
    // Setting it twice would throw, so the hook may run only once.
    std::promise<void> quit_ran;
    std::vector<std::string> opened;
    server::Settings s;
    // The hooks hold references to quit_ran and opened, which are declared before the harness and
    // so outlive it.
    s.QUIT_HOOK = [&] { quit_ran.set_value(); };
    s.HOST_URL = "http://127.0.0.1:9";
    s.OPEN_URL_HOOK = [&](const std::string& url) { opened.push_back(url); };
    ServiceHarness h(s);
    h.load_demo();
    EXPECT_EQ(body_json(h.post_text("/api/quit", "")), (json{{"ok", true}}));
    EXPECT_EQ(quit_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    struct Case {
        std::string url;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"http://127.0.0.1:9/account", true},
                                           {"http://127.0.0.1:9", false},
                                           {"http://127.0.0.1:99/account", false},
                                           {"file:///etc/passwd", false}})
        EXPECT_EQ(body_json(h.post("/api/open_url", json{{"url", c.url}}))["ok"], c.ok) << c.url;
    // The hook was called once, for the accepted address; the refused ones never reached it.
    EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:9/account"});
}

// The status answer is one text per change, tagged: unchanged, it answers 304, also on the HTTP
// loops without a worker; a change of state or a POST gives the new text and a new tag.
TEST(StatusText, OneTextPerChangeAnd304WhileUnchanged) {
    ServiceHarness h;
    auto brain = h.load_demo();
    // An empty tag leaves if_none_match unset, as on a first visit. With a tag, the request asks
    // for the text only if it has changed since.
    auto request = [](const std::string& tag) {
        server::RequestView req;
        req.method = "GET";
        req.path = "/api/status";
        req.host = "localhost:7777";
        req.remote_addr = "127.0.0.1";
        if (!tag.empty()) req.if_none_match = tag;
        return req;
    };
    // Gives an empty text when the answer has no ETag header, which the ASSERT_FALSE below turns
    // into a failure.
    auto tag_of = [](const Reply& r) {
        for (const auto& [name, value] : r.headers)
            if (name == "ETag") return value;
        return std::string();
    };
    const Reply first = h.svc->handle(request(""));
    ASSERT_EQ(first.status, 200);
    const std::string tag = tag_of(first);
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(h.svc->handle(request(tag)).status, 304);
    // handle_ready gives a reply only if one can be made from the kept text and otherwise gives
    // nothing, which means the request has to go through handle.
    auto ready = h.svc->handle_ready(request(tag));
    ASSERT_TRUE(ready) << "a kept status text is answered on the loop";
    EXPECT_EQ(ready->status, 304);
    // Without a tag the kept text is sent in full, and it must be the same text that handle gave.
    ready = h.svc->handle_ready(request(""));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->body, first.body);

    const auto t = brain->lib().all_tracks().front();
    // Changes the state directly on the brain, without a request, so the text must be dropped for
    // the change itself and not just because a POST came in.
    brain->set_current(t->id, "serato", "1");
    EXPECT_FALSE(h.svc->handle_ready(request(tag))) << "a change of state needs a new text";
    // The caller still sends the old tag, which no longer matches, so it gets the whole new text
    // with 200 instead of a 304.
    const Reply changed = h.svc->handle(request(tag));
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(tag_of(changed), tag);
    EXPECT_EQ(body_json(changed)["current"]["id"], body_json(h.get("/api/state"))["current"]["id"]);

    // as_int relies on the demo library's ids being numbers.
    ASSERT_EQ(h.post("/api/rate", json{{"id", t->id.as_int()}, {"verdict", "yes"}}).status, 200);
    // Even the newest tag finds no kept text after the POST; the next status request has to build
    // it again through handle.
    EXPECT_FALSE(h.svc->handle_ready(request(tag_of(changed)))) << "a POST forgets the text";
}

}  // namespace
}  // namespace tavelo::testing
