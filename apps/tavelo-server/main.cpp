// The console service: tavelo-server [options] [PATH]
//
// PATH is a Serato database to load. Options are the settings' names (--port 7777,
// --serato-settle-s 45, ...) plus --ui DIR, the folder holding the pages (default: "ui" beside
// the program). Ctrl-C (SIGINT) or SIGTERM stops the service.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "server/http_addresses.h"
#include "server/service.h"
#include "server/settings.h"

namespace {

using tavelo::core::log_line;
namespace server = tavelo::server;

struct Args {
    std::filesystem::path ui_dir;
    std::vector<std::string> rest;  // for the settings parser
};

// Takes --ui out of the arguments; the rest goes to the settings parser.
Args _split_ui_option(int argc, char** argv) {
    Args out{server::default_ui_dir(), {}};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ui" && i + 1 < argc) {
            out.ui_dir = argv[++i];
        } else if (a.starts_with("--ui=")) {
            out.ui_dir = a.substr(5);
        } else {
            out.rest.push_back(std::move(a));
        }
    }
    return out;
}

void _print_addresses(const server::Service& svc, bool has_brain) {
    const std::string port = std::to_string(svc.port());
    if (!has_brain) {
        log_line("");
        log_line("  no DJ library found -- open http://localhost:" + port +
                 "/status and browse for it manually");
    }
    log_line("");
    log_line("  On this Mac:  http://localhost:" + port);
    log_line("  On your phone: http://" + server::lan_ip() + ":" + port);
    log_line("  OBS browser source: http://localhost:" + port + "/overlay");
    log_line("");
    log_line("  (same wifi. add to home screen for full-screen.)");
    log_line("  ctrl-c to stop");
    log_line("");
}

// Waits on this thread for SIGINT or SIGTERM, which every thread has blocked.
void _wait_for_stop_signal(const sigset_t& signals) {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees
    // the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Args args = _split_ui_option(argc, argv);
    server::ParsedArgs parsed;
    try {
        std::vector<const char*> cargs{argv[0]};
        for (auto& a : args.rest) cargs.push_back(a.c_str());
        parsed = server::load_settings(static_cast<int>(cargs.size()), cargs.data());
    } catch (const std::exception& e) {
        tavelo::core::log_error(e.what());
        return 2;
    }
    std::optional<std::string> path;
    if (!parsed.positional.empty()) path = parsed.positional.front();

    std::unique_ptr<server::Service> svc;
    std::shared_ptr<server::Brain> brain;
    try {
        svc = std::make_unique<server::Service>(parsed.settings, server::load_pages(args.ui_dir));
        brain = svc->start(path);
    } catch (const server::AlreadyRunning& e) {
        tavelo::core::log_error(e.what());
        return 1;
    } catch (const std::exception& e) {
        tavelo::core::log_error(server::is_not_found(e) ? std::string(e.what())
                                                        : std::string("couldn't start: ") + e.what());
        return 1;
    }
    _print_addresses(*svc, brain != nullptr);
    _wait_for_stop_signal(signals);
    log_line("");
    log_line("stopped");
    svc->stop();
    return 0;
}
