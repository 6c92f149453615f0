/*
 * Writes each line, its newline and the flush under one mutex shared by both streams, so lines
 * from different threads do not mix.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace tavelo::core {
namespace {
std::mutex& _log_mutex() {
    // A local static, so logging from another file's static initialiser finds it built.
    static std::mutex m;
    return m;
}
void _write(std::FILE* f, std::string_view line) {
    std::lock_guard<std::mutex> g(_log_mutex());
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}
}  // namespace

void log_line(std::string_view line) { _write(stdout, line); }
void log_error(std::string_view line) { _write(stderr, line); }

}  // namespace tavelo::core
