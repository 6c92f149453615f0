// Runs `fn` with standard output sent to /dev/null: library builds print their notes there, and
// those must stay out of a benchmark's table.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tavelo::bench {

template <class Fn>
void quietly(Fn&& fn) {
    std::fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
}

}  // namespace tavelo::bench
