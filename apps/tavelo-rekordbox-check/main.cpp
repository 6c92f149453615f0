// tavelo-rekordbox-check [--rekordbox-key KEY] [PATH]: reads every track of rekordbox's master
// database (PATH, or the one rekordbox's settings name) and prints how many have a tempo, a key,
// a genre and a file that exists, then the first five. Exit status 0 on success, 1 when the
// database cannot be read, 2 for bad arguments.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "library/userdirs.h"
#include "sources/rekordbox/rekordbox_adapter.h"
#include "sources/rekordbox/rekordbox_settings.h"

namespace {

namespace rb = tavelo::rekordbox;

int usage() {
    std::cerr << "usage: tavelo-rekordbox-check [--rekordbox-key KEY] [PATH]\n";
    return 2;
}

// Shortest form with at least one decimal; "?" when unknown.
std::string number(const std::optional<double>& v) {
    if (!v) return "?";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *v);
    std::string out(buf, r.ptr);
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

bool file_exists(const std::optional<std::string>& p) {
    std::error_code ec;
    return p && std::filesystem::is_regular_file(*p, ec);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> path;
    std::string key = rb::DEFAULT_KEY;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rekordbox-key" && i + 1 < argc)
            key = argv[++i];
        else if (a.rfind("--", 0) == 0 || path)
            return usage();
        else
            path = a;
    }
    try {
        auto db = rb::open_db(path, key, tavelo::library::home_folder());
        auto tracks = rb::iter_tracks(*db);
        std::size_t bpm = 0, camelot = 0, genre = 0, exists = 0;
        for (const auto& t : tracks) {
            bpm += t.bpm.has_value();
            camelot += t.camelot_key.has_value();
            genre += !t.genre.empty();
            exists += file_exists(t.file_path);
        }
        std::cout << tracks.size() << " tracks -- " << bpm << " with bpm, " << camelot
                  << " with camelot_key, " << genre << " with genre, " << exists
                  << " with a file that actually exists\n\n";
        for (std::size_t i = 0; i < tracks.size() && i < 5; ++i) {
            const auto& t = tracks[i];
            std::cout << "  " << t.artist << " - " << t.title << "  [" << t.genre
                      << "]  bpm=" << number(t.bpm) << "  key=" << t.camelot_key.value_or("?")
                      << "  duration=" << number(t.duration) << "s  plays=" << t.play_count << "\n";
        }
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
