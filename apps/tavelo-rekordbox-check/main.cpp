// tavelo-rekordbox-check [--rekordbox-key KEY] [PATH]: reads every track of rekordbox's master
// database (PATH, or the one rekordbox's settings name) and prints how many have a tempo, a key,
// a genre and a file that exists, then the first five. Exit status 0 on success, 1 when the
// database cannot be read, 2 for bad arguments.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "core/program_help.h"
#include "library/normalize.h"
#include "library/now_playing.h"
#include "library/userdirs.h"
#include "sources/kinds.h"
#include "sources/rekordbox/rekordbox_adapter.h"
#include "sources/rekordbox/rekordbox_settings.h"

namespace {

namespace rb = tavelo::rekordbox;

// Measures how completely rekordbox's tracks are filled in. main collects an optional path and
// key, opens the database with them, loads the tracks into memory and goes over them twice: once
// to count the fields present, once to print the first few through number. A database that is not
// found gets a hint about naming it, while other exceptions give just their message; both end with
// the failure status.
const char* const PROGRAM = "tavelo-rekordbox-check";

tavelo::core::ProgramHelp _help() {
    tavelo::core::ProgramHelp h{
        .name = PROGRAM,
        .summary =
            "Reads every track of rekordbox 6/7's encrypted master.db and prints how many "
            "have a tempo, a key, a genre and a file that exists, then the first five. It "
            "only reads the database.",
        .usage = {"[--rekordbox-key KEY] [PATH]"},
        .options = {{"PATH", "rekordbox's master.db (default: the one rekordbox's settings name)"},
                    {"--rekordbox-key KEY",
                     "the database key (default: the key rekordbox 6 and 7 use; never shown)"}},
    };
    // The places are added only if the kind is registered; without it the help goes straight on to
    // the exit status.
    if (const auto* k = tavelo::sources::find_kind("rekordbox"); k) {
        h.notes.push_back("Without PATH it reads:");
        const tavelo::library::KindContext ctx{.home = tavelo::library::home_folder()};
        for (const auto& place : tavelo::library::search_places(*k, ctx))
            h.notes.push_back("  " + place);
    }
    h.notes.push_back(
        "Exit status: 0 success, 1 when the database cannot be read, 2 for a "
        "mistake in the arguments.");
    return h;
}

// Shortest form with at least one decimal; "?" when unknown.
std::string number(const std::optional<double>& v) {
    if (!v) return "?";
    // The shortest form of a double needs at most 24 characters, so the conversion always fits.
    char buf[64];
    // Without a format to_chars picks the shorter of plain and exponent notation: 127.5 gives
    // "127.5", 100000 gives "1e+05".
    auto r = std::to_chars(buf, buf + sizeof buf, *v);
    std::string out(buf, r.ptr);
    // Only a bare whole number gets the ending, so 128 becomes "128.0". The "e" spares exponent
    // forms, and the "n" spares both "nan" and "inf", which are not numbers to extend.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

// An absent path counts as no file, and so does a folder. The ec form keeps one unreadable path
// from throwing and ending the whole count.
bool file_exists(const std::optional<std::string>& p) {
    std::error_code ec;
    return p && std::filesystem::is_regular_file(*p, ec);
}

}  // namespace

int main(int argc, char** argv) {
    namespace core = tavelo::core;
    if (auto code = core::answer_help_or_version(argc, argv, _help())) return *code;
    std::optional<std::string> path;
    std::string key = rb::DEFAULT_KEY;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rekordbox-key") {
            if (i + 1 >= argc) return core::usage_error(PROGRAM, "--rekordbox-key needs a value");
            // The next argument is taken as it stands, even if it begins with a dash; if the
            // option is repeated the last key wins.
            key = argv[++i];
        } else if (a.rfind("-", 0) == 0) {
            return core::usage_error(PROGRAM, "unknown option " + a);
        } else if (path) {
            // path is tested for being set, not for its text, so a second PATH is refused even
            // when the first was an empty string.
            return core::usage_error(PROGRAM, "one PATH only");
        } else {
            path = a;
        }
    }
    try {
        // path goes in still unset when none was typed, leaving the choice of database to open_db.
        auto db = rb::open_db(path, key, tavelo::library::home_folder());
        rb::SkippedRows skipped;
        // skipped is filled during this call and is read only afterwards, for the line on tracks
        // left out.
        auto tracks = rb::iter_tracks(*db, false, &skipped);
        std::size_t bpm = 0, camelot = 0, genre = 0, exists = 0;
        for (const auto& t : tracks) {
            // has_value() adds 1 or 0. Genre is a plain string, so there an empty one stands for a
            // missing value.
            bpm += t.bpm.has_value();
            camelot += t.camelot_key.has_value();
            genre += !t.genre.empty();
            // Asks the file system once for each track that has a path, so the count reflects the
            // drives connected now.
            exists += file_exists(t.file_path);
        }
        std::cout << tracks.size() << " tracks -- " << bpm << " with bpm, " << camelot
                  << " with camelot_key, " << genre << " with genre, " << exists
                  << " with a file that actually exists\n";
        std::cout << "  (" << skipped.too_short << " left out as shorter than "
                  << tavelo::library::MIN_TRACK_SECONDS << " seconds)\n\n";
        // The size is tested as well as the 5, so a library of three tracks prints three lines and
        // an empty one none.
        for (std::size_t i = 0; i < tracks.size() && i < 5; ++i) {
            const auto& t = tracks[i];
            std::cout << "  " << t.artist << " - " << t.title << "  [" << t.genre
                      << "]  bpm=" << number(t.bpm) << "  key=" << t.camelot_key.value_or("?")
                      << "  duration=" << number(t.duration) << "s  plays=" << t.play_count << "\n";
        }
    } catch (const tavelo::library::NotFound& e) {
        // Caught ahead of the general handler, so that a missing database also gets the hint on
        // how to name one.
        std::cerr << PROGRAM << ": " << e.what() << "\n";
        std::cerr << "Name its master.db: " << PROGRAM << " PATH\n";
        return core::EXIT_FAILED;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << PROGRAM << ": " << e.what() << "\n";
        return core::EXIT_FAILED;
    }
    return 0;
}
