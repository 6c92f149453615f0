/*
 * Gathers a troubleshooting report and saves it in the home data folder. write_diagnostics names
 * the file from the given clock and has collect_diagnostics build the JSON, which joins the
 * Brain's own record with what desktop_log_tail returns. A log that can't be read adds a bracketed
 * message instead of stopping the report.
 */
#include "server/http_diagnostics.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/atomic_file.h"
#include "server/brain.h"
#include "server/settings.h"

namespace tavelo::server {

std::optional<std::string> desktop_log_tail(const Settings& s, std::size_t lines) {
    const auto path = home_data_folder(s) / DESKTOP_LOG_FILE;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("(couldn't read desktop.log: cannot open ") + path.string() + ")";
    // Keep a ring of the last lines so a large log is never held whole.
    std::vector<std::string> ring(lines);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ring[count++ % lines] = line + "\n";
    if (in.bad()) return std::string("(couldn't read desktop.log: read error)");
    std::string out;
    // With `lines` = 3 and five lines read, the fourth and fifth overwrote slots 0 and 1, so the
    // loop starts at 2 and visits slots 2, 0, 1: oldest first.
    const std::size_t first = count > lines ? count - lines : 0;
    for (std::size_t i = first; i < count; ++i) out += ring[i % lines];
    return out;  // invalid UTF-8 is replaced when the record is written as JSON
}

nlohmann::json collect_diagnostics(const Brain& brain, const Settings& s) {
    nlohmann::json out = brain.diagnostics();
    if (auto tail = desktop_log_tail(s)) out["desktop_log_tail"] = *tail;
    return out;
}

std::filesystem::path write_diagnostics(const Brain& brain, const Settings& s,
                                        const core::Clock& clock) {
    const std::time_t now = static_cast<std::time_t>(clock.now());
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "diagnostics-%Y%m%d-%H%M%S.json", &local);
    const auto path = home_data_folder(s) / name;
    // The replace handler keeps invalid UTF-8 in the log from making dump() throw.
    const std::string text =
        collect_diagnostics(brain, s).dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
    core::write_file_atomic(path, text + "\n");
    return path;
}

}  // namespace tavelo::server
