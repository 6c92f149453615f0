// tavelo-demo-library OUT [--tracks N] [--seed S]: writes a synthetic Serato master.sqlite.
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/program_help.h"
#include "sources/serato/demo_library.h"

namespace {
namespace core = tavelo::core;

// Turns a file name, a track count and a seed into a demo library on disk, then prints how much
// was written. main reads the arguments in one pass, with parse_number vetting both numeric
// options, and passes them to write_demo_library, which does the writing. A mistake in the
// arguments ends the run before that call; an exception from it becomes a message on stderr and
// the failure status.
const core::ProgramHelp HELP{
    .name = "tavelo-demo-library",
    .summary =
        "Writes a realistic synthetic Serato library (master.sqlite) to OUT: invented tracks "
        "with keys, tempos and genres, crates, copies on a second drive, streaming tracks "
        "and a few months of play history. It is what the demo plays on; it never "
        "replaces an existing file.",
    .usage = {"OUT [--tracks N] [--seed S]"},
    .options = {{"--tracks N", "how many tracks (default 3000)"},
                {"--seed S", "the same seed and track count write the same library (default 1)"}},
};

// strtoll leaves end at the first character it could not use, so "12x" is refused by what remains,
// "" because end never moved, and "-3" by its sign. out is overwritten even when the answer is
// false, so a caller must not use it then.
bool parse_number(const char* text, long long& out) {
    char* end = nullptr;
    out = std::strtoll(text, &end, 10);
    return end && *end == '\0' && end != text && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = core::answer_help_or_version(argc, argv, HELP)) return *code;
    std::string out;
    long long tracks = tavelo::serato::DEMO_DEFAULT_TRACKS, seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tracks" || a == "--seed") {
            // Checked before ++i, so the value read next is a real argument and not the null
            // pointer that closes argv.
            if (i + 1 >= argc) return core::usage_error(HELP.name, a + " needs a value");
            // ++i steps onto the value, so the message below can name it as argv[i] and the loop
            // does not take it for OUT.
            if (!parse_number(argv[++i], a == "--tracks" ? tracks : seed))
                return core::usage_error(
                    HELP.name, "bad value for " + a + ": " + argv[i] + " (a whole number from 0)");
        } else if (!a.empty() && a[0] == '-') {
            return core::usage_error(HELP.name, "unknown option " + a);
        } else if (out.empty()) {
            out = a;
        } else {
            return core::usage_error(HELP.name,
                                     "one OUT file only (got " + out + " and " + a + ")");
        }
    }
    // An empty argument leaves out empty too, so it ends here like a missing one.
    if (out.empty()) return core::usage_error(HELP.name, "name the file to write (OUT)");
    try {
        // The cast keeps the value: seed is 1 or a number parse_number found not to be negative.
        auto s = tavelo::serato::write_demo_library(out, tracks, static_cast<std::uint64_t>(seed));
        std::cout << "wrote " << out << ": " << s.assets << " assets, " << s.crates << " crates, "
                  << s.sessions << " sessions, " << s.entries << " history entries\n";
    } catch (const std::exception& e) {
        std::cerr << HELP.name << ": " << e.what() << "\n";
        return core::EXIT_FAILED;
    }
    return core::EXIT_OK;
}
