// tavelo-serato-report [--path FILE] [REPORT]: diagnostic reports on a Serato library and the
// library export file. See --help.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace {

const char* const HELP = R"(tavelo-serato-report: what Tavelo reads from your Serato library.

usage: tavelo-serato-report [--path FILE] [REPORT]

Reports (the first one given is run; none: the audit):
  (none)                      audit: how the reader sees the library (drives, spaces, keys,
                              tempos, merged copies, identities, history)
  --history                   the last 40 history entries
  --breakdown                 every asset by type, location, duration band and space
  --locations                 what each location (drive) holds and how locations overlap
  --json [FILE]               every track with all its fields, indented JSON (default
                              library.json)
  --export [FILE] [--connected]
                              the compact export for the hosted service and a gzip copy
                              FILE.gz (default tavelo_sync.json); --connected keeps only
                              tracks on attached drives

Options:
  --path FILE                 the Serato database (master.sqlite) to read
  --help                      this text
  --version                   the program's version

Where it looks for Serato's library when no --path is given:
  ~/Music/_Serato_/master.sqlite, then the other places Serato DJ 4.x uses for this user.

Unknown values (a missing tempo, key, time or size) are written "?" in the reports.
The Serato database is only ever read; output files are written whole, and never into
Serato's own folder.

Exit status: 0 success, 1 the report failed (the message says why), 2 a usage error.
)";

void on_interrupt(int) {
    const char msg[] = "\ninterrupted\n";
    ssize_t ignored = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    _exit(130);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h" || a == "help") {
            std::cout << HELP;
            return 0;
        }
        if (a == "--version") {
            std::cout << "tavelo-serato-report " << TAVELO_VERSION << "\n";
            return 0;
        }
    }
    std::signal(SIGINT, on_interrupt);
    return tavelo::serato::run_report_command(args, std::cout, std::cerr);
}
