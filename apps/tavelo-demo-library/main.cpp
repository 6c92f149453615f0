// tavelo-demo-library OUT [--tracks N] [--seed S]: writes a synthetic Serato master.sqlite.
#include <cstdlib>
#include <iostream>
#include <string>

#include "sources/serato/demo_library.h"

namespace {

int usage() {
    std::cerr << "usage: tavelo-demo-library OUT [--tracks N] [--seed S]\n";
    return 2;
}

bool parse_number(const char* text, long long& out) {
    char* end = nullptr;
    out = std::strtoll(text, &end, 10);
    return end && *end == '\0' && end != text && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    long long tracks = tavelo::serato::DEMO_DEFAULT_TRACKS, seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--tracks" || a == "--seed") && i + 1 < argc) {
            if (!parse_number(argv[++i], a == "--tracks" ? tracks : seed)) return usage();
        } else if (!a.empty() && a[0] != '-' && out.empty()) {
            out = a;
        } else {
            return usage();
        }
    }
    if (out.empty()) return usage();
    try {
        auto s = tavelo::serato::write_demo_library(out, tracks, static_cast<std::uint64_t>(seed));
        std::cout << "wrote " << out << ": " << s.assets << " assets, " << s.crates << " crates, "
                  << s.sessions << " sessions, " << s.entries << " history entries\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
