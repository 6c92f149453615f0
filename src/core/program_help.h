// What every program answers to --help and --version, and how it reports a usage mistake.
//
// A program describes itself once (name, summary, usage lines, options, notes) and calls
// answer_help_or_version() before it reads its arguments:
//
//     const core::ProgramHelp help{.name = "tavelo-x", .summary = "...", .usage = {"[PATH]"},
//                                  .options = {{"--port N", "the port (default 7777)"}}};
//     if (auto code = core::answer_help_or_version(argc, argv, help)) return *code;
//
// Exit codes are shared by every program: 0 for success and for help, 1 when the work itself
// fails, 2 for a usage mistake.
#pragma once
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::core {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

struct HelpOption {
    std::string flag;  // as typed, with its value: "--port N"
    std::string text;  // what it does, with its default
};

struct ProgramHelp {
    std::string name;                 // "tavelo-server"
    std::string summary;              // what the program does, a sentence or two
    std::vector<std::string> usage;   // what follows the name on each usage line
    std::vector<HelpOption> options;  // --help and --version are added by the helper
    // Paragraphs after the options (settings, where files are); a note that starts with two
    // blanks is one line of a list under the paragraph before it, printed as written.
    std::vector<std::string> notes;
};

// The full --help text: usage lines, summary, options, notes; wrapped for an 80-column terminal.
std::string help_text(const ProgramHelp& help);
// "tavelo-server 0.3.75"
std::string version_text(std::string_view name);

// When the arguments ask for help (--help or -h anywhere, or "help" as the first argument) or
// the version (--version), prints the answer to `out` and returns EXIT_OK; else absent. Arguments
// after "--" are left alone.
std::optional<int> answer_help_or_version(int argc, const char* const* argv,
                                          const ProgramHelp& help, std::ostream& out);
std::optional<int> answer_help_or_version(int argc, const char* const* argv,
                                          const ProgramHelp& help);

// Prints "NAME: MESSAGE" and a pointer to --help on `err`; returns EXIT_USAGE.
int usage_error(std::string_view name, std::string_view message, std::ostream& err);
int usage_error(std::string_view name, std::string_view message);

}  // namespace tavelo::core
