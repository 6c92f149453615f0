// Sends the console to ~/.tavelo/desktop.log when Tavelo runs as the installed desktop
// application (started from the desktop menu or at login, with no terminal to print to). A log
// over 5 MiB is moved to desktop.log.1 first.
#pragma once
#include <filesystem>

namespace tavelo::desktop {

inline constexpr std::uintmax_t DESKTOP_LOG_MAX_BYTES = 5 * 1024 * 1024;

// Whether the running program is the installed one (it lives in the install's bin folder).
bool running_installed();

// Rotates and opens `data_folder`/desktop.log and points standard output and error at it.
// Returns false (and changes nothing) when the file cannot be opened.
bool redirect_console_to_log(const std::filesystem::path& data_folder);

}  // namespace tavelo::desktop
