/*
 * Builds the help, version and usage-error texts of a command-line program and returns the exit
 * code that goes with each. The argument scan stops at the first request it can answer, prints the
 * text and returns a code; an absent result tells the caller to carry on. Running text goes
 * through one word wrapper, which relies on its caller having already written up to the starting
 * column. The overloads without a stream use std::cout for answers and std::cerr for errors.
 */
#include "core/program_help.h"

#include <iostream>
#include <sstream>

#include "core/version.h"

namespace tavelo::core {
namespace {

constexpr std::size_t WIDTH = 80;
constexpr std::size_t FLAG_COLUMN = 24;  // option texts start here

// Appends `text` wrapped at WIDTH, every line indented by `indent` (the first by `first`).
void _wrap(std::ostream& out, std::string_view text, std::size_t first, std::size_t indent) {
    // `first` is only counted, not written: the caller has already filled those columns.
    std::size_t col = first;
    bool line_start = true;
    std::istringstream words{std::string(text)};
    std::string w;
    while (words >> w) {
        // The 1 is the blank before the word: from column 75 a 4-letter word ends at exactly 80
        // and stays, a 5-letter one moves down. A word longer than a line is written whole, not
        // split.
        if (!line_start && col + 1 + w.size() > WIDTH) {
            out << '\n' << std::string(indent, ' ');
            col = indent;
            line_start = true;
        }
        if (!line_start) {
            out << ' ';
            ++col;
        }
        out << w;
        col += w.size();
        line_start = false;
    }
    out << '\n';
}

void _option(std::ostream& out, const HelpOption& o) {
    std::string lead = "  " + o.flag;
    out << lead;
    // Keeps at least two blanks before the text: a lead of 22 characters still fits, one of 23
    // gets a line to itself.
    if (lead.size() + 2 > FLAG_COLUMN) {
        out << '\n' << std::string(FLAG_COLUMN, ' ');
    } else {
        out << std::string(FLAG_COLUMN - lead.size(), ' ');
    }
    _wrap(out, o.text, FLAG_COLUMN, FLAG_COLUMN);
}

}  // namespace

std::string help_text(const ProgramHelp& help) {
    std::ostringstream out;
    for (std::size_t i = 0; i < help.usage.size(); ++i)
        out << (i == 0 ? "usage: " : "       ") << help.name
            << (help.usage[i].empty() ? "" : " " + help.usage[i]) << '\n';
    if (help.usage.empty()) out << "usage: " << help.name << '\n';
    out << '\n';
    _wrap(out, help.summary, 0, 0);
    out << "\noptions:\n";
    for (const auto& o : help.options) _option(out, o);
    _option(out, {"--help, -h", "show this help and exit"});
    _option(out, {"--version", "show the version and exit"});
    // A note starting with two blanks is a line of a list (a path, a setting): kept as written,
    // under the paragraph before it.
    for (const auto& n : help.notes) {
        // Searching backwards from position 0 can match only there, so this is a prefix test.
        if (n.rfind("  ", 0) == 0) {
            out << n << '\n';
            continue;
        }
        out << '\n';
        _wrap(out, n, 0, 0);
    }
    return out.str();
}

std::string version_text(std::string_view name) { return std::string(name) + " " + TAVELO_VERSION; }

std::optional<int> answer_help_or_version(int argc, const char* const* argv,
                                          const ProgramHelp& help, std::ostream& out) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Arguments after `--` are not looked at, so a `--help` there is left to the program.
        if (a == "--") break;
        // The bare word counts only in first place, so it can still be a value further on.
        if (a == "--help" || a == "-h" || (i == 1 && a == "help")) {
            out << help_text(help);
            return EXIT_OK;
        }
        if (a == "--version") {
            out << version_text(help.name) << '\n';
            return EXIT_OK;
        }
    }
    return std::nullopt;
}

std::optional<int> answer_help_or_version(int argc, const char* const* argv,
                                          const ProgramHelp& help) {
    return answer_help_or_version(argc, argv, help, std::cout);
}

int usage_error(std::string_view name, std::string_view message, std::ostream& err) {
    err << name << ": " << message << "\n(" << name << " --help shows what it takes)\n";
    return EXIT_USAGE;
}

int usage_error(std::string_view name, std::string_view message) {
    return usage_error(name, message, std::cerr);
}

}  // namespace tavelo::core
