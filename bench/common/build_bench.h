// What the library-build benchmarks share: the --sizes option and the peak memory of one build,
// measured in a child process so that sizes do not mix.
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/quietly.h"

namespace tavelo::bench {

// "--sizes 10000,50000" taken out of the arguments; the default sizes when it is absent.
inline std::vector<std::int64_t> parse_sizes(int& argc, char** argv) {
    std::vector<std::int64_t> sizes = {10000, 50000, 100000, 200000};
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--sizes") continue;
        sizes.clear();
        std::string list = argv[i + 1];
        for (std::size_t p = 0; p < list.size();) {
            auto q = list.find(',', p);
            sizes.push_back(std::stoll(list.substr(p, q - p)));
            p = q == std::string::npos ? list.size() : q + 1;
        }
        for (int j = i; j + 2 < argc + 1; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        break;
    }
    return sizes;
}

// Peak resident memory (KiB) of a child process before and after `work`; {-1, -1} on failure.
template <class Fn>
std::pair<long, long> peak_rss_kib(Fn&& work) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        quietly(work);
        getrusage(RUSAGE_SELF, &after);
        long v[2] = {before.ru_maxrss, after.ru_maxrss};
        (void)!write(fds[1], v, sizeof v);
        _exit(0);
    }
    close(fds[1]);
    long v[2] = {-1, -1};
    (void)!read(fds[0], v, sizeof v);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return {v[0], v[1]};
}

}  // namespace tavelo::bench
