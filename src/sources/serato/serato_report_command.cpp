// The report command: the first switch present chooses the report.
#include <algorithm>
#include <filesystem>

#include "core/sqlite.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace tavelo::serato {
namespace {

// With no report switch the defaults stand and the audit runs. file matters only to the json and
// export reports, connected only to export.
struct Choice {
    std::string report = "audit";
    std::string file;
    bool connected = false;
};

bool _has(const std::vector<std::string>& args, const std::string& s) {
    return std::find(args.begin(), args.end(), s) != args.end();
}

// An absent switch gives args.size(), so callers test _has first. If a switch is repeated, its
// first place counts.
std::size_t _index(const std::vector<std::string>& args, const std::string& s) {
    return static_cast<std::size_t>(std::find(args.begin(), args.end(), s) - args.begin());
}

// The switches in the order they are tested; the first present decides.
Choice _choose(const std::vector<std::string>& args) {
    Choice c;
    if (_has(args, "--json")) {
        // The argument after the switch is the file, whatever it is.
        const std::size_t i = _index(args, "--json");
        c.report = "json";
        c.file = i + 1 < args.size() ? args[i + 1] : DEFAULT_DUMP_FILE;
    } else if (_has(args, "--history")) {
        c.report = "history";
    } else if (_has(args, "--breakdown")) {
        c.report = "breakdown";
    } else if (_has(args, "--locations")) {
        c.report = "locations";
    } else if (_has(args, "--export")) {
        const std::size_t i = _index(args, "--export");
        c.report = "export";
        // A word starting with "-" is not taken as the file here, unlike after --json: "--export
        // --connected" writes to the default file and sets connected.
        c.file = i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0 ? args[i + 1]
                                                                       : DEFAULT_EXPORT_FILE;
        c.connected = _has(args, "--connected");
    }
    return c;
}

// The failure's kind in words a DJ reads.
std::string _kind(const std::exception& e) {
    // dynamic_cast also matches derived classes, so a class has to be tested before its base or it
    // gets the base's wording.
    if (dynamic_cast<const library::NotFound*>(&e)) return "not found";
    if (dynamic_cast<const ReportError*>(&e)) return "cannot write";
    if (dynamic_cast<const SeratoError*>(&e)) return "cannot open";
    if (dynamic_cast<const core::SqliteError*>(&e)) return "database";
    return "failure";
}

}  // namespace

// Returns 2 for a wrong command line, told on err, and 1 for a report that failed, told on out.
// raw_args must not hold the program name, which would be refused as an argument.
int run_report_command(const std::vector<std::string>& raw_args, std::ostream& out,
                       std::ostream& err) {
    static const std::vector<std::string> KNOWN = {"--json",      "--history", "--breakdown",
                                                   "--locations", "--export",  "--connected"};
    std::optional<std::string> path;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < raw_args.size(); ++i) {
        const std::string& a = raw_args[i];
        // --path and its value are taken out before the other checks, so they may stand anywhere:
        // "--json --path a.sqlite" leaves only "--json", which then uses the default dump file.
        // The value is taken even if it starts with "-", and a later --path replaces an earlier
        // one.
        if (a == "--path") {
            if (i + 1 >= raw_args.size()) {
                err << "tavelo-serato-report: --path needs a file (see --help)\n";
                return 2;
            }
            path = raw_args[++i];
        } else {
            args.push_back(a);
        }
    }
    // File names may follow --json and --export; anything else must be a known switch.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool file_slot = i > 0 && (args[i - 1] == "--json" || args[i - 1] == "--export");
        if (file_slot || _has(KNOWN, args[i])) continue;
        if (args[i].rfind("-", 0) != 0) {
            err << "tavelo-serato-report: '" << args[i]
                << "' is not a report; to read that library, give it as --path " << args[i] << "\n";
            return 2;
        }
        err << "tavelo-serato-report: unknown argument '" << args[i] << "' (see --help)\n";
        return 2;
    }
    const Choice c = _choose(args);
    try {
        if (path) {
            std::error_code ec;
            // Given an error_code, exists() returns false instead of throwing, so a path that
            // cannot be examined is also reported as not found.
            if (!std::filesystem::exists(*path, ec)) throw NotFound("No such file: " + *path);
            if (std::filesystem::is_directory(*path, ec))
                throw NotFound(*path + " is a folder; give the path of master.sqlite");
        }
        // The reports called without return signal failure by throwing and otherwise reach return
        // 0. The others pass on their own code, such as audit's 1 for a missing library.
        if (c.report == "json")
            dump_json(path, c.file, out);
        else if (c.report == "history")
            show_history(path, out);
        else if (c.report == "breakdown")
            return breakdown(path, out);
        else if (c.report == "locations")
            return locations_report(path, out);
        else if (c.report == "export")
            export_payload(path, c.file, c.connected, out);
        else
            return audit(path, out);
        return 0;
    } catch (const std::exception& e) {
        out.flush();
        out << "\nERROR: " << _kind(e) << ": " << e.what() << "\n";
        out << "  (the " << c.report << " report stopped; nothing was written to the Serato "
            << "library";
        if (path) out << " " << *path;
        out << ")\n";
        // The hint is only for a user who gave no path; with --path, the message already names the
        // file that failed.
        if (!path && dynamic_cast<const library::NotFound*>(&e))
            out << "  Name the library file: tavelo-serato-report --path FILE\n";
        return 1;
    }
}

}  // namespace tavelo::serato
