// tavelo-library [--kind KIND] [--path PATH] [WORDS...]: builds a library and prints what was
// read. Exit status 0 on success, 1 when the library cannot be read, 2 for bad arguments or a
// kind this command does not read yet.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sources/serato/engine_bridge.h"
#include "sources/serato/library_report.h"

namespace {

int usage() {
    std::cerr << "usage: tavelo-library [--kind KIND] [--path PATH] [WORDS...]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind = "serato";
    std::optional<std::string> path;
    std::vector<std::string> words;  // search words: the seed of the engine section
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--kind" && i + 1 < argc) kind = argv[++i];
        else if (a == "--path" && i + 1 < argc) path = argv[++i];
        else if (a.rfind("--", 0) == 0) return usage();
        else words.push_back(a);
    }
    if (kind != "serato") {
        std::cerr << "library kind '" << kind << "' is not supported yet\n";
        return 2;
    }
    try {
        auto lib = tavelo::serato::build(path);
        std::cout << tavelo::serato::library_report(lib);
        // ---- engine section ----
        // The suggestion engine's lines ("--- engine ---", the seed found from `words` and its
        // suggestions) are printed here once the engine is built in.
        (void)words;
        std::cout.flush();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
