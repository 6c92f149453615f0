// tavelo-serato-history [PATH]: what Serato's play history holds, read the way the live session
// reads it (read-only, seeing writes still in the write-ahead log).
#include <iostream>
#include <string>

#include "sources/serato/history_bridge.h"
#include "sources/serato/history_report.h"

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && std::string(argv[1]).rfind("--", 0) == 0)) {
        std::cerr << "usage: tavelo-serato-history [PATH to master.sqlite]\n";
        return 2;
    }
    if (argc == 2) tavelo::serato::set_master_db(argv[1]);
    return tavelo::serato::run_history_command(std::cout);
}
