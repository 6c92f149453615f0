// tavelo-serato-report [--path FILE] [REPORT]: diagnostic reports on a Serato library and the
// library export file. See --help.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/program_help.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace {
namespace core = tavelo::core;

// Answers help or version requests first, then hands the remaining arguments, without the program
// name, to run_report_command, whose result becomes the exit status. The help is built at run time
// because its notes include the database places supplied by the Serato code. From just before the
// report starts, Ctrl-C ends the process at once through a signal handler.
core::ProgramHelp _help() {
    core::ProgramHelp h{
        .name = "tavelo-serato-report",
        .summary =
            "What Tavelo reads from your Serato library: diagnostic reports on the library "
            "and the library export file. The first report given is run; none: the audit.",
        .usage = {"[--path FILE] [REPORT]"},
        .options = {{"(no report)",
                     "audit: how the reader sees the library (drives, spaces, keys, tempos, "
                     "merged copies, identities, history)"},
                    {"--history", "the last 40 history entries"},
                    {"--breakdown", "every asset by type, location, duration band and space"},
                    {"--locations", "what each location (drive) holds and how locations overlap"},
                    {"--json [FILE]",
                     "every track with all its fields, indented JSON (default library.json)"},
                    {"--export [FILE] [--connected]",
                     "the compact export for the hosted service and a gzip copy FILE.gz (default "
                     "tavelo_sync.json); --connected keeps only tracks on attached drives"},
                    {"--path FILE", "the Serato database (master.sqlite) to read"}},
    };
    h.notes.push_back("Where it looks for Serato's library when no --path is given, in order:");
    for (const auto& c : tavelo::serato::master_db_places()) h.notes.push_back("  " + c);
    h.notes.push_back(
        "Unknown values (a missing tempo, key, time or size) are written \"?\" in the "
        "reports. The Serato database is only ever read; output files are written "
        "whole, and never into Serato's own folder.");
    h.notes.push_back(
        "Exit status: 0 success, 1 the report failed (the message says why), 2 a usage "
        "error.");
    return h;
}

// A signal can land in the middle of a stream or heap operation, so this keeps to write and _exit,
// which are allowed in a handler; std::cout is not.
void on_interrupt(int) {
    const char msg[] = "\ninterrupted\n";
    // The array's size counts the terminating zero, so one is taken off to keep it out of the
    // output.
    ssize_t ignored = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    // Leaves without running destructors or flushing streams that the interrupted code may hold
    // half changed. 130 is the shell convention 128 + 2 for SIGINT.
    _exit(130);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = core::answer_help_or_version(argc, argv, _help())) return *code;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::signal(SIGINT, on_interrupt);
    return tavelo::serato::run_report_command(args, std::cout, std::cerr);
}
