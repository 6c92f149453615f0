// What the service tests share: a temporary folder per test, one generated Serato library per
// test binary, placeholder pages, and a Service with its own home folder.
#pragma once
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fixtures/temp_dir.h"
#include "server/http_reply.h"
#include "server/service.h"

namespace tavelo::testing {

using TempDir = fixtures::TempDir;

inline constexpr int DEMO_TRACKS = 600;

// A generated master.sqlite of DEMO_TRACKS tracks, written once per test binary.
const std::filesystem::path& demo_library();

// Pages whose text names the page; the overlay carries the animation placeholder twice.
server::Pages test_pages();
// The same pages as files in `dir`.
void write_test_pages(const std::filesystem::path& dir);

inline constexpr const char* TEST_HOSTNAME = "djbox.home.lan";

// A Service on a temporary home folder, not yet listening. Watchers are off so the tests decide
// what plays.
struct ServiceHarness {
    explicit ServiceHarness(server::Settings settings = {}, bool start_watchers = false,
                            sources::KindList kinds = sources::all_kinds());
    TempDir home;
    std::unique_ptr<server::Service> svc;

    // Loads the demo library as the current Brain.
    std::shared_ptr<server::Brain> load_demo();

    server::Reply get(const std::string& path_and_query,
                      const std::string& host = "localhost:7777");
    server::Reply post_text(const std::string& path, const std::string& body,
                            const std::string& remote = "127.0.0.1",
                            const std::string& host = "localhost:7777");
    server::Reply post(const std::string& path, const nlohmann::json& body,
                       const std::string& remote = "127.0.0.1");
};

// The body parsed as JSON (fails the test when it is not).
nlohmann::json body_json(const server::Reply& r);

}  // namespace tavelo::testing
