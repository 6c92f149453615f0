// tavelo-demo-dj DB [--port N] [--interval S] [--settle S] [--pick-chance P] [--seed N]
//
// Plays a set on a demo library so the demo shows the whole loop: every `interval` seconds it
// loads a track on the other deck, sometimes one of the suggestions the running service offers
// (read from http://127.0.0.1:PORT/api/state), and `settle + 1` seconds later ends the track on
// the previous deck, as a DJ mixing from one deck into the other would.
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/program_help.h"
#include "core/stop_event.h"
#include "sources/serato/demo_dj.h"

namespace {
namespace core = tavelo::core;
core::StopEvent g_stop;

const core::ProgramHelp HELP{
    .name = "tavelo-demo-dj",
    .summary =
        "A simulated DJ for the demo: plays a set on a library written by "
        "tavelo-demo-library (it refuses any other file), loading a track on the other deck "
        "every few seconds, mostly one that mixes with the track playing and sometimes one of "
        "the suggestions the running service offers. Ctrl-C ends the set.",
    .usage = {"DB [--port N] [--interval S] [--settle S] [--pick-chance P] [--seed N]"},
    .options = {{"--port N", "the service whose suggestions it reads (default 7777)"},
                {"--interval S", "seconds between loads (default 14)"},
                {"--settle S",
                 "the service's settle time; the previous track ends S + 1 seconds "
                 "after a load (default 5)"},
                {"--pick-chance P",
                 "how often it takes one of the suggestions, 0 to 1 (default 0.5)"},
                {"--seed N", "plays the same set again; without it every run differs"}},
};

void _on_signal(int) {}

std::vector<std::int64_t> _offered(int port) {
    std::vector<std::int64_t> ids;
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(3, 0);
    auto res = cli.Get("/api/state");
    if (!res || res->status != 200) return ids;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (!j.is_object() || !j.contains("suggestions") || !j["suggestions"].is_array()) return ids;
    for (const auto& s : j["suggestions"])
        if (s.contains("id") && s["id"].is_number_integer())
            ids.push_back(s["id"].get<std::int64_t>());
    return ids;
}

// Why the set must not start: nothing answers on the port, or what answers is not a Tavelo
// service reading `db` (the DJ would write a set nobody follows). Absent when it is.
std::optional<std::string> _service_problem(int port, const std::string& db) {
    const std::string p = std::to_string(port);
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(2, 0);
    auto res = cli.Get("/api/status");
    if (!res)
        return "no Tavelo service answers on port " + p +
               "; start it first: tavelo-server --port " + p + " " + db;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (res->status != 200 || !j.is_object() || !j.contains("version"))
        return "what answers on port " + p + " is not Tavelo; start the demo on another --port";
    auto it = j.find("library_path");
    const std::string reads = it != j.end() && it->is_string() ? it->get<std::string>() : "";
    std::error_code ec1, ec2;
    if (reads.empty() ||
        std::filesystem::weakly_canonical(reads, ec1) != std::filesystem::weakly_canonical(db, ec2))
        return "the Tavelo service on port " + p + " reads " +
               (reads.empty() ? std::string("no library") : reads) + ", not " + db +
               "; start the demo on another --port";
    return std::nullopt;
}

std::uint64_t _seed(const char* v) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (!end || *end != '\0' || *v == '\0' || *v == '-' || errno == ERANGE)
        std::exit(core::usage_error(
            HELP.name, std::string("bad value for --seed: ") + v + " (a whole number from 0)"));
    return n;
}

double _number(const char* v, const char* name) {
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (!end || *end != '\0' || end == v || !(d >= 0))
        std::exit(core::usage_error(HELP.name, std::string("bad value for ") + name + ": " + v));
    return d;
}
}  // namespace

int main(int argc, char** argv) {
    if (auto code = core::answer_help_or_version(argc, argv, HELP)) return *code;
    std::string db;
    int port = 7777;
    double interval = 14, settle = 5, pick_chance = 0.5;
    std::optional<std::uint64_t> seed;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) {
            if (i + 1 >= argc)
                std::exit(core::usage_error(HELP.name, std::string(name) + " needs a value"));
            return argv[++i];
        };
        if (a == "--port")
            port = static_cast<int>(_number(value("--port"), "--port"));
        else if (a == "--interval")
            interval = _number(value("--interval"), "--interval");
        else if (a == "--settle")
            settle = _number(value("--settle"), "--settle");
        else if (a == "--pick-chance")
            pick_chance = _number(value("--pick-chance"), "--pick-chance");
        else if (a == "--seed")
            seed = _seed(value("--seed"));
        else if (!a.empty() && a[0] == '-')
            return core::usage_error(HELP.name, "unknown option " + a);
        else if (db.empty())
            db = a;
        else
            return core::usage_error(HELP.name, "one DB only (got " + db + " and " + a + ")");
    }
    if (db.empty()) return core::usage_error(HELP.name, "name the demo library to play on (DB)");
    if (interval < settle + 2) interval = settle + 2;

    // Signals end the wait on the stop event from a thread of their own.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        sigwait(&set, &sig);
        g_stop.set();
    }).detach();
    (void)_on_signal;

    // A library that is not a demo one is refused by the DJ itself, before it writes anything.
    std::error_code ec;
    if (std::filesystem::is_regular_file(db, ec) && tavelo::serato::is_demo_library(db))
        if (auto problem = _service_problem(port, db)) {
            std::cerr << HELP.name << ": " << *problem << "\n";
            return core::EXIT_FAILED;
        }
    try {
        // Without --seed every run plays a different set; the seed is printed so one can be
        // replayed.
        std::uint64_t used = seed ? *seed : std::random_device{}();
        tavelo::serato::DemoDj dj(db, used, tavelo::core::system_clock());
        tavelo::core::log_line("demo DJ playing a set on " + db + " (--seed " +
                               std::to_string(used) + " plays it again)");
        while (!g_stop.is_set()) {
            // The service prints every track it sees loaded, and marks those it suggested.
            dj.load_next(_offered(port), pick_chance);
            if (g_stop.wait_for(settle + 1)) break;
            dj.end_previous();
            if (g_stop.wait_for(interval - settle - 1)) break;
        }
        dj.finish();
    } catch (const std::exception& e) {
        std::cerr << HELP.name << ": " << e.what() << "\n";
        return core::EXIT_FAILED;
    }
    return core::EXIT_OK;
}
