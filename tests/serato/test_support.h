// Helpers shared by the Serato tests: a temporary folder, running a program, hashing a file.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace tavelo::serato::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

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
