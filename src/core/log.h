// The console is the log: plain lines on standard output, detail lines indented by two blanks.
// log_line is safe to call from any thread; each call writes one whole line and flushes.
#pragma once
#include <string_view>

namespace tavelo::core {

void log_line(std::string_view line);
// Same, to standard error (warnings that the console service shows apart from the log).
void log_error(std::string_view line);

}  // namespace tavelo::core
