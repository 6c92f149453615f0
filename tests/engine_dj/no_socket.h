// Proof that code opens no socket: it runs in a child process whose every socket() or
// socketpair() call kills it (a seccomp filter), so even a socket opened and closed at once is
// seen.
#pragma once
#include <functional>
#include <string>

namespace tavelo::engine_dj::testing {

struct ChildOutcome {
    bool filter_installed = false;  // false: the kernel refused the filter; nothing was run
    bool opened_socket = false;     // the child was killed by a socket call
    int exit_code = -1;             // the child's exit status otherwise
};

// Runs `fn` in a forked child under the filter. `fn` returning normally exits 0; an exception
// exits 3.
ChildOutcome run_without_sockets(const std::function<void()>& fn);

// Sockets this process holds now (entries of /proc/self/fd that are sockets).
int open_socket_count();

}  // namespace tavelo::engine_dj::testing
