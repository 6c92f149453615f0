// The console service on a unit cache of two drives: suggestions name tracks of both.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>

#include "engine_dj_support.h"
#include "fixtures/loopback.h"
#include "fixtures/service_process.h"
#include "fixtures/testdata.h"

namespace tavelo::engine_dj {
namespace {

namespace fs = std::filesystem;
using fixtures::free_port;
using fixtures::http_get;
using fixtures::http_post;
using fixtures::ServiceProcess;

// With exceptions turned off, a body that is not JSON gives a discarded value for which
// is_object() is false. The test can then fail with the raw answer and the service log in its
// message.
nlohmann::json json_of(const std::string& body) {
    return nlohmann::json::parse(body, nullptr, false);
}

// at() throws when a snapshot has no suggestions or one has no id, so a changed answer fails the
// test instead of giving an empty list.
std::vector<std::string> suggestion_ids(const nlohmann::json& snapshot) {
    std::vector<std::string> ids;
    for (const auto& s : snapshot.at("suggestions")) ids.push_back(s.at("id").get<std::string>());
    return ids;
}

TEST(Service, SuggestsFromBothDrivesOfTheUnitCache) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    testing::TempHome home;
    const fs::path cache = testing::mixable_unit_cache(home / ".tavelo", 3, 30);
    const int port = free_port();
    ServiceProcess svc(TAVELO_SERVER_PROGRAM,
                       // Off this machine's network: no StageLinQ client in this test.
                       {"--library-kind", "engine", "--stagelinq-interface", "off", "--port",
                        std::to_string(port), cache.string()},
                       home.path(), home / "service.log");
    // The service needs time to load and start listening, so the picks below wait until the status
    // page answers.
    ASSERT_TRUE(svc.wait_for([&] { return !http_get(port, "/api/status").empty(); })) << svc.log();

    const std::regex source_id("[01]:[0-9]+");
    const std::string answer = http_post(port, "/api/pick", R"({"id": "0:1"})");
    auto first = json_of(answer);
    ASSERT_TRUE(first.is_object()) << answer << svc.log();
    EXPECT_EQ(first["current"]["id"], "0:1");
    auto ids = suggestion_ids(first);
    ASSERT_EQ(ids.size(), 5u);
    // Of the 33 tracks, one is playing, which leaves 2 candidates on the first drive and 30 on the
    // second. Five different suggestions therefore cannot all come from the first drive.
    bool other_drive = false;
    for (const auto& id : ids) {
        EXPECT_TRUE(std::regex_match(id, source_id)) << id;
        other_drive = other_drive || id.rfind("1:", 0) == 0;
    }
    EXPECT_TRUE(other_drive) << "the second drive has 30 of the 32 candidates";

    // Now the pick itself is on the second drive. The artist proves that "1:7" was looked up
    // there, not as row 7 of any drive.
    auto second = json_of(http_post(port, "/api/pick", R"({"id": "1:7"})"));
    EXPECT_EQ(second["current"]["id"], "1:7");
    EXPECT_EQ(second["current"]["artist"], "SD Artist 7");
    EXPECT_EQ(suggestion_ids(second).size(), 5u);

    // An interrupt has to end the service with status 0. The log is read only after that, when the
    // process has finished writing.
    EXPECT_EQ(svc.stop(SIGINT), 0);
    const std::string out = svc.log();
    EXPECT_NE(out.find("loading Engine DJ library (from the unit's drives) ..."), std::string::npos)
        << out;
    EXPECT_NE(out.find("33 tracks"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavelo::engine_dj
