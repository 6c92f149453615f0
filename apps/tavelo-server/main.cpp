// The console service: tavelo-server [options] [PATH]
//
// PATH is the library to load. Options are the settings' names (--port 7777,
// --serato-settle-s 45, ...) plus --ui DIR, the folder holding the pages (default: "ui" beside
// the program); --help lists them. Ctrl-C (SIGINT) or SIGTERM stops the service.
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/program_help.h"
#include "server/http_addresses.h"
#include "server/service.h"
#include "server/settings.h"

namespace {

using tavelo::core::log_line;
namespace core = tavelo::core;
namespace server = tavelo::server;
namespace fs = std::filesystem;

const char* const PROGRAM = "tavelo-server";

// The platform's own word for this computer, as its users say it.
constexpr const char* THIS_COMPUTER =
#if defined(__APPLE__)
    "this Mac";
#elif defined(_WIN32)
    "this PC";
#else
    "this computer";
#endif

core::ProgramHelp _help() {
    core::ProgramHelp h{
        .name = PROGRAM,
        .summary =
            "The Tavelo service: it follows the track on your decks and serves the next "
            "five suggestions, each with its reason, to a phone page, a status page and a "
            "streaming overlay. It only ever reads the DJ application's files.",
        .usage = {"[options] [PATH]"},
        .options =
            {{"PATH",
              "the DJ library to load (for Serato its master.sqlite); default: the "
              "one found on this computer"},
             {"--ui DIR",
              "the folder of the pages (default: ui beside the program, else ../share/tavelo)"}},
    };
    for (auto& o : server::settings_help_options()) h.options.push_back(std::move(o));
    h.notes.push_back(
        "Every setting can also be saved in the \"settings\" object of "
        "~/.tavelo/config.json, under the same name (\"port\": 7778); the command "
        "line wins. Tavelo's own files (config.json, tavelo.db, diagnostics) live in "
        "~/.tavelo/.");
    for (auto& n : server::library_places_notes()) h.notes.push_back(std::move(n));
    h.notes.push_back(
        "Exit status: 0 after a clean stop (Ctrl-C) and for --help, 1 when the "
        "service cannot start, 2 for a mistake in the arguments.");
    return h;
}

// A library path given on the command line must be there; a folder only for a kind that reads
// one (the kind named by --library-kind or claiming the path, else any).
std::optional<std::string> _path_problem(const std::string& path, const std::string& forced_kind) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "no such file: " + path;
    if (!fs::is_directory(path, ec)) return std::nullopt;
    std::string files;
    for (const auto* k : tavelo::sources::all_kinds()) {
        if (!forced_kind.empty() && k->name != forced_kind) continue;
        if (k->accepts_folder) return std::nullopt;
        if (!k->library_file.empty()) files += (files.empty() ? "" : ", ") + k->library_file;
    }
    return path + " is a folder; name the library file in it" +
           (files.empty() ? "" : " (" + files + ")");
}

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
    log_line(std::string("  On ") + THIS_COMPUTER + ":    http://localhost:" + port);
    // The phone address carries the LAN key: it is how the DJ hands it to the phone.
    log_line("  On your phone:       " +
             server::phone_url(server::lan_ip(), svc.port(), svc.lan_key()));
    log_line("  Streaming overlay:   http://localhost:" + port + "/overlay");
    log_line("");
    log_line("  The phone must be on the same Wi-Fi network as this computer. Add the page to its");
    log_line("  home screen and it opens full-screen. Press Ctrl-C here to stop Tavelo.");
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

    if (auto code = core::answer_help_or_version(argc, argv, _help())) return *code;
    Args args = _split_ui_option(argc, argv);
    server::ParsedArgs parsed;
    try {
        std::vector<const char*> cargs{argv[0]};
        for (auto& a : args.rest) cargs.push_back(a.c_str());
        parsed = server::load_settings(static_cast<int>(cargs.size()), cargs.data());
    } catch (const std::exception& e) {
        return core::usage_error(PROGRAM, e.what());
    }
    if (parsed.positional.size() > 1)
        return core::usage_error(PROGRAM, "one library PATH only (got " + parsed.positional[0] +
                                              " and " + parsed.positional[1] + ")");
    std::optional<std::string> path;
    if (!parsed.positional.empty()) {
        path = parsed.positional.front();
        std::string kind = parsed.settings.LIBRARY_KIND;
        std::error_code ec;
        // Without --library-kind the path says which application's library it is.
        if (kind.empty() && fs::exists(*path, ec)) {
            const auto* claimed = tavelo::sources::claiming_kind(*path);
            if (!claimed) {
                tavelo::core::log_error(tavelo::sources::unclaimed_message(*path) +
                                        " To read it anyway, name the kind: --library-kind KIND.");
                return core::EXIT_FAILED;
            }
            kind = claimed->name;
        }
        if (auto problem = _path_problem(*path, kind)) {
            tavelo::core::log_error(*problem);
            return core::EXIT_FAILED;
        }
    }

    std::unique_ptr<server::Service> svc;
    std::shared_ptr<server::Brain> brain;
    try {
        svc = std::make_unique<server::Service>(parsed.settings, server::load_pages(args.ui_dir));
        brain = svc->start(path);
    } catch (const server::AlreadyRunning& e) {
        tavelo::core::log_error(e.what());
        return core::EXIT_FAILED;
    } catch (const server::PortInUse& e) {
        tavelo::core::log_error(e.what());
        return core::EXIT_FAILED;
    } catch (const std::exception& e) {
        tavelo::core::log_error(server::is_not_found(e)
                                    ? std::string(e.what())
                                    : std::string("couldn't start: ") + e.what());
        return 1;
    }
    _print_addresses(*svc, brain != nullptr);
    _wait_for_stop_signal(signals);
    log_line("");
    svc->stop();
    // The night's list outlives the service in the home data folder.
    svc->keep_night();
    log_line("stopped");
    return 0;
}
