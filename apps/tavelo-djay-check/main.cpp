// tavelo-djay-check [PATH]: reads djay Pro's library (found under ~/Music/djay, or PATH) and
// prints what the reader gets out of it: counts of the fields found and the first five tracks.
// Exit status 0 on success, 1 when there is no library or it cannot be read.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "core/program_help.h"
#include "library/userdirs.h"
#include "sources/djay/djay_adapter.h"
#include "sources/djay/djay_engine_bridge.h"
#include "sources/kinds.h"

namespace {

// Checks that djay's library can be opened and summarised from the command line. main settles on
// one path, either the argument after a few checks or whatever discover_db_path finds, opens it
// with open_db and prints the text check_report makes of it. The help text is built at run time
// because the folders it lists depend on the home folder of whoever runs it.
tavelo::core::ProgramHelp _help() {
    tavelo::core::ProgramHelp h{
        .name = "tavelo-djay-check",
        .summary =
            "Reads djay Pro's library and prints what Tavelo's reader gets out of it: how "
            "many tracks have each field, and the first five tracks. It only reads the "
            "library.",
        .usage = {"[PATH]"},
        .options = {{"PATH", "djay's MediaLibrary.db (default: the one found on this computer)"}},
    };
    // When no kind is registered as "djay" the list of places is left out and the rest of the help
    // still stands.
    if (const auto* k = tavelo::sources::find_kind("djay"); k) {
        h.notes.push_back("Without PATH it looks in:");
        const tavelo::library::KindContext ctx{.home = tavelo::library::home_folder()};
        for (const auto& place : tavelo::library::search_places(*k, ctx))
            h.notes.push_back("  " + place);
    }
    h.notes.push_back(
        "Exit status: 0 success, 1 when there is no library or it cannot be read, "
        "2 for a mistake in the arguments.");
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavelo;
    if (auto code = core::answer_help_or_version(argc, argv, _help())) return *code;
    // Options are looked for before the arguments are counted, so "--foo x" is reported as an
    // unknown option and not as one PATH too many.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-')
            return core::usage_error("tavelo-djay-check", std::string("unknown option ") + argv[i]);
    if (argc > 2) return core::usage_error("tavelo-djay-check", "one PATH only");

    const char* const program = "tavelo-djay-check";
    std::optional<std::string> given;
    if (argc == 2) {
        given = argv[1];
        std::error_code ec;
        // With ec the call reports errors instead of throwing, so a path that cannot be examined
        // also ends here as not found.
        if (!std::filesystem::exists(*given, ec)) {
            std::cerr << program << ": no such file: " << *given << "\n";
            return core::EXIT_FAILED;
        }
        // A folder passes the check above, so it is caught here, where the message can name the
        // file to pick inside it.
        if (std::filesystem::is_directory(*given, ec)) {
            std::cerr << program << ": " << *given << " is a folder; name the "
                      << djay::DB_FILE_NAME << " in it\n";
            return core::EXIT_FAILED;
        }
    }
    // given is still empty when no PATH was typed, which leaves the search to discover_db_path.
    auto path = djay::discover_db_path(given);
    if (!path) {
        std::cerr << program << ": " << djay::NOT_FOUND_MESSAGE << "\n";
        std::cerr << "Name its " << djay::DB_FILE_NAME << ": " << program << " PATH\n";
        return core::EXIT_FAILED;
    }
    try {
        // Flushed at once so the path is on screen while the library is being opened and read.
        std::cout << "reading " << *path << " (read-only) ...\n" << std::flush;
        core::Db db = djay::open_db(*path);
        std::cout << djay::check_report(db);
    } catch (const std::exception& e) {
        // Pushes out what stdout still holds, so the error appears after it when both streams go
        // to one terminal.
        std::cout.flush();
        std::cerr << program << ": could not read " << *path << ": " << e.what() << "\n";
        return core::EXIT_FAILED;
    }
    return 0;
}
