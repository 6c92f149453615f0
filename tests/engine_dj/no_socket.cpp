/*
 * Runs a callback in a forked child under a seccomp filter and translates the way the child ended
 * into a ChildOutcome. The child installs the filter before the callback, so the parent stays
 * unrestricted. A reserved exit status reports a refused filter, death by SIGSYS reports a socket
 * call, and other exit statuses are passed on. A separate count of socket descriptors covers code
 * that runs in the calling process itself.
 */
#include "no_socket.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

namespace tavelo::engine_dj::testing {
namespace {

constexpr int FILTER_REFUSED = 4;

bool _install_filter() {
    // Jump offsets count from the next instruction: 2 from the first test and 1 from the second
    // both land on the kill. Adding an instruction means adjusting them.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketpair, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process, so this call
    // comes first.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

}  // namespace

ChildOutcome run_without_sockets(const std::function<void()>& fn) {
    ChildOutcome out;
    const pid_t pid = fork();
    if (pid < 0) return out;
    if (pid == 0) {
        if (!_install_filter()) _exit(FILTER_REFUSED);
        int code = 0;
        try {
            fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child failed: %s\n", e.what());
            code = 3;
        } catch (...) {
            code = 3;
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return out;
    if (WIFEXITED(status) && WEXITSTATUS(status) == FILTER_REFUSED) return out;
    out.filter_installed = true;
    if (WIFSIGNALED(status)) out.opened_socket = WTERMSIG(status) == SIGSYS;
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}

int open_socket_count() {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(it->path(), link_ec);
        if (!link_ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

}  // namespace tavelo::engine_dj::testing
