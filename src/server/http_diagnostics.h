// The diagnostics report the status page saves and the support message carries: the Brain's
// diagnostics record plus the tail of the desktop log. Secrets never appear in it (the Brain's
// record holds none). Any thread.
#pragma once
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/clock.h"

namespace tavelo::server {

class Brain;
struct Settings;

inline constexpr std::size_t DESKTOP_LOG_TAIL_LINES = 200;
inline constexpr const char* DESKTOP_LOG_FILE = "desktop.log";

// The last `lines` lines of the desktop log in the home data folder, absent when there is no log;
// "(couldn't read desktop.log: {exc})" when it cannot be read.
std::optional<std::string> desktop_log_tail(const Settings& s,
                                            std::size_t lines = DESKTOP_LOG_TAIL_LINES);

// The Brain's diagnostics plus `desktop_log_tail` when the desktop log exists.
nlohmann::json collect_diagnostics(const Brain& brain, const Settings& s);

// Writes collect_diagnostics, indented by two spaces, atomically to
// <home data folder>/diagnostics-YYYYMMDD-HHMMSS.json (local time of `clock`) and returns the
// path. Throws std::runtime_error when the file system fails.
std::filesystem::path write_diagnostics(const Brain& brain, const Settings& s,
                                        const core::Clock& clock = core::system_clock());

}  // namespace tavelo::server
