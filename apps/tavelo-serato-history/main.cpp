// tavelo-serato-history [PATH]: what Serato's play history holds, read the way the live session
// reads it (read-only, seeing writes still in the write-ahead log).
#include <filesystem>
#include <iostream>
#include <string>

#include "core/program_help.h"
#include "sources/serato/history_bridge.h"
#include "sources/serato/history_report.h"
#include "sources/serato/serato_adapter.h"

namespace {
namespace core = tavelo::core;

// Chooses which Serato database to read and leaves the report to run_history_command. main takes
// the path from the argument or from master_db_path, registers it through set_master_db and then
// runs the command, which is given only the output stream. The path therefore has to be set first
// on both branches. The list from master_db_places serves the help text and the message shown when
// nothing is found.
core::ProgramHelp _help() {
    core::ProgramHelp h{
        .name = "tavelo-serato-history",
        .summary =
            "Prints what Serato's play history holds: the recent sessions, their entries "
            "(deck, tempo, key, how long each played, skips marked) and the transitions "
            "between real plays. It only reads the database.",
        .usage = {"[PATH]"},
        .options = {{"PATH", "Serato's master.sqlite (default: the one in Serato's usual place)"}},
    };
    h.notes.push_back("Without PATH it reads the first of these that exists:");
    for (const auto& c : tavelo::serato::master_db_places()) h.notes.push_back("  " + c);
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    const core::ProgramHelp help = _help();
    if (auto code = core::answer_help_or_version(argc, argv, help)) return *code;
    // Runs before the count below, so a mistyped option is named even when a PATH follows it.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-')
            return core::usage_error(help.name, std::string("unknown option ") + argv[i]);
    if (argc > 2) return core::usage_error(help.name, "one PATH only");
    namespace fs = std::filesystem;
    std::error_code ec;
    if (argc == 2) {
        std::string path = argv[1];
        // An error while looking at the path lands in ec and reads as not existing, so it gives
        // this message instead of an exception.
        if (!fs::exists(path, ec)) {
            std::cerr << help.name << ": no such file: " << path << "\n";
            return core::EXIT_FAILED;
        }
        // A folder does exist, so it needs its own check before it is registered as the database.
        if (fs::is_directory(path, ec)) {
            std::cerr << help.name << ": " << path
                      << " is a folder; name Serato's master.sqlite inside it\n";
            return core::EXIT_FAILED;
        }
        tavelo::serato::set_master_db(path);
    } else {
        auto found = tavelo::serato::master_db_path();
        if (!found) {
            // Lists the places searched, so the user can see why a library kept elsewhere was
            // missed.
            std::cerr << help.name << ": no Serato library found on this computer; looked for:\n";
            for (const auto& c : tavelo::serato::master_db_places()) std::cerr << "  " << c << "\n";
            std::cerr << "Name its master.sqlite: " << help.name << " PATH\n";
            return core::EXIT_FAILED;
        }
        tavelo::serato::set_master_db(*found);
    }
    // The command's result becomes the exit status unchanged.
    return tavelo::serato::run_history_command(std::cout);
}
