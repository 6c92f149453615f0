/*
 * Builds what the service tests run against and turns plain strings into requests. The harness
 * gives its Service a home folder of its own, and its helpers fill a RequestView and hand it
 * straight to Service::handle instead of sending it over a connection. A test that needs a library
 * calls load_demo first, which switches the service to a database file shared by the whole test
 * binary.
 */
#include "server_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "server/http_checks.h"
#include "sources/serato/demo_library.h"

namespace tavelo::testing {

namespace fs = std::filesystem;

const fs::path& demo_library() {
    // Both statics are set up on the first call and last until the program ends. The folder comes
    // first because the lambda writes the file inside it.
    static TempDir dir;
    static const fs::path path = [] {
        fs::path p = dir / "master.sqlite";
        serato::write_demo_library(p, DEMO_TRACKS, 7);
        return p;
    }();
    return path;
}

server::Pages test_pages() {
    return server::Pages{"<html>phone page</html>",
                         "<html>overlay <div class=\"__TAVELO_ANIM__\"></div>"
                         "<style>.x{animation:__TAVELO_ANIM__ 1s}</style></html>",
                         "<html>status page</html>"};
}

void write_test_pages(const fs::path& dir) {
    fs::create_directories(dir);
    auto pages = test_pages();
    std::ofstream(dir / "phone.html") << pages.phone;
    std::ofstream(dir / "overlay.html") << pages.overlay;
    std::ofstream(dir / "status.html") << pages.status;
}

ServiceHarness::ServiceHarness(server::Settings settings, bool start_watchers,
                               sources::KindList kinds) {
    // Replaces any HOME the caller set, and has to happen before settings is moved into the
    // Service.
    settings.HOME = home.path();
    server::ServiceOptions options;
    options.bind_host = "127.0.0.1";
    options.hostname = TEST_HOSTNAME;
    options.start_watchers = start_watchers;
    options.kinds = std::move(kinds);
    svc = std::make_unique<server::Service>(std::move(settings), test_pages(), std::move(options));
}

std::shared_ptr<server::Brain> ServiceHarness::load_demo() {
    return svc->switch_library("serato", demo_library().string());
}

server::Reply ServiceHarness::get(const std::string& path_and_query, const std::string& host) {
    server::RequestView req;
    req.method = "GET";
    req.host = host;
    req.remote_addr = "127.0.0.1";
    auto q = path_and_query.find('?');
    // Without a '?' q is npos, and substr then takes the whole string as the path.
    req.path = path_and_query.substr(0, q);
    if (q != std::string::npos) {
        std::string rest = path_and_query.substr(q + 1);
        // "a=1&b" gives a the value "1" and b an empty value. Nothing is percent-decoded, so a
        // test passes text that is already decoded.
        for (std::size_t start = 0; start <= rest.size();) {
            auto amp = rest.find('&', start);
            std::string pair = rest.substr(start, amp == std::string::npos ? amp : amp - start);
            auto eq = pair.find('=');
            req.query.emplace(pair.substr(0, eq),
                              eq == std::string::npos ? "" : pair.substr(eq + 1));
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
    }
    return svc->handle(req);
}

server::Reply ServiceHarness::post_text(const std::string& path, const std::string& body,
                                        const std::string& remote, const std::string& host) {
    server::RequestView req;
    req.method = "POST";
    req.path = path;
    req.host = host;
    req.remote_addr = remote;
    // A phone on the network sends the LAN key it was given.
    if (!server::from_this_computer(remote)) req.key_header = svc->lan_key();
    // An empty body leaves the length unset instead of sending "0".
    if (!body.empty()) req.content_length = std::to_string(body.size());
    req.body = body;
    return svc->handle(req);
}

server::Reply ServiceHarness::post(const std::string& path, const nlohmann::json& body,
                                   const std::string& remote) {
    return post_text(path, body.dump(), remote);
}

nlohmann::json body_json(const server::Reply& r) {
    // With exceptions turned off, bad JSON comes back as a discarded value, so the check below can
    // print the body.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.body;
    return j;
}

}  // namespace tavelo::testing
