// Diagnostic reports on a Serato library and the library export file.
//
// Every report opens the database that `master_db_path` finds (or the given path), reads it
// read-only, prints to `out` and returns the command's exit status. Absent values inside report
// lines (an unknown tempo, key, time or size) are written "?".
//
//   audit              what the reader makes of the library (the default report)
//   breakdown          every asset by type, location, duration band and space
//   locations_report   what each location (drive) holds and how locations overlap
//   show_history       the last history entries
//   dump_json          every track with all its fields, indented JSON
//   export_payload     the compact export for the hosted service, plus a gzip copy
//
// Output files are written whole (a temporary sibling and a rename). A file that is the Serato
// database itself or lies inside Serato's own folder is refused with ReportError before
// anything is read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelo::serato {

class ReportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr int HISTORY_REPORT_ENTRIES = 40;
inline constexpr const char* DEFAULT_DUMP_FILE = "library.json";
inline constexpr const char* DEFAULT_EXPORT_FILE = "tavelo_sync.json";
// The export, a command that ends, reads a large asset table on up to this many connections of
// at least this many rows each (the service's build keeps fewer; see export_payload).
inline constexpr int EXPORT_READERS = 8;
inline constexpr std::int64_t EXPORT_ROWS_PER_READER = 12'500;

int audit(const std::optional<std::string>& path, std::ostream& out);
int breakdown(const std::optional<std::string>& path, std::ostream& out);
int locations_report(const std::optional<std::string>& path, std::ostream& out);
void show_history(const std::optional<std::string>& path, std::ostream& out,
                  int n = HISTORY_REPORT_ENTRIES);
void dump_json(const std::optional<std::string>& path, const std::filesystem::path& file,
               std::ostream& out);
void export_payload(const std::optional<std::string>& path, const std::filesystem::path& file,
                    bool connected_only, std::ostream& out);

// Refuses (ReportError) an output file that is the database `db_path`, one of its -wal/-shm
// siblings, or lies inside a folder named "_Serato_" (Serato's own).
void refuse_serato_output(const std::filesystem::path& file, const std::string& db_path);

// The command: the switches of `args` (without the program name) choose the report, as
// `tavelo-serato-report --help` describes. Failures print "ERROR: ..." and give 1; usage
// errors give 2.
int run_report_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tavelo::serato
