// tavelo-djay-check [PATH]: reads djay Pro's library (found under ~/Music/djay, or PATH) and
// prints what the reader gets out of it: counts of the fields found and the first five tracks.
// Exit status 0 on success, 1 when there is no library or it cannot be read.
#include <iostream>
#include <optional>
#include <string>

#include "sources/djay/djay_adapter.h"
#include "sources/djay/djay_engine_bridge.h"

int main(int argc, char** argv) {
    using namespace tavelo;
    if (argc > 2) {
        std::cerr << "usage: tavelo-djay-check [PATH]\n";
        return 2;
    }
    std::optional<std::string> given;
    if (argc == 2) given = argv[1];
    auto path = djay::discover_db_path(given);
    if (!path) {
        std::cout << djay::NOT_FOUND_MESSAGE << "\n";
        return 1;
    }
    try {
        std::cout << "reading " << *path << " (read-only) ...\n" << std::flush;
        core::Db db = djay::open_db(*path);
        std::cout << djay::check_report(db);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
