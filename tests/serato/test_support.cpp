/*
 * Runs a program with a bare environment and captures its result, and fingerprints files so a test
 * can tell whether one changed. The output takes a detour through two temporary files, which are
 * read back once the program has ended. Both jobs share one routine that reads a file whole.
 */
#include "test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tavelo::serato::testing {

namespace {
// Reads bytes as they are. A file that can't be opened gives an empty string, not an error.
std::string _slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const fs::path& home) {
    TempDir io;
    std::string out = (io / "out").string(), err = (io / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Files, unlike pipes, never fill up and block the child while the parent waits.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string home_var = "HOME=" + home.string();
    const char* path = std::getenv("PATH");
    std::string path_var = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
    char* envp[] = {home_var.data(), path_var.data(), nullptr};
    pid_t pid = 0;
    // `posix_spawn` does not search PATH, so `argv[0]` must be a path.
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    // As in a shell: death by signal 9 gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = _slurp(out);
    r.err = _slurp(err);
    return r;
}

std::string file_digest(const fs::path& path) {
    if (!fs::exists(path)) return "absent";
    std::string data = _slurp(path);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: 0xAF becomes `af`.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace tavelo::serato::testing
