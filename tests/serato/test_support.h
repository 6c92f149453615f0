// Helpers shared by the Serato tests: a temporary folder, running a program, hashing a file.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"

namespace tavelo::serato::testing {

using TempDir = fixtures::TempDir;

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs `argv` with HOME set to `home` (and nothing else in the environment but PATH).
RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& home);

// SHA-256 of the file as hex; "absent" when it does not exist.
std::string file_digest(const std::filesystem::path& path);

}  // namespace tavelo::serato::testing
