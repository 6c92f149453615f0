// The outbox under a process killed at any moment: a child process keeps items while the
// service comes and goes and is killed with SIGKILL, sometimes in the middle of a flush; the
// outbox it leaves must parse and hold every item the child was told was kept, once, in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "fixtures/temp_dir.h"
#include "hosted/hostclient.h"
#include "hosted/hosted_helpers.h"

namespace tavelo::hosted {
namespace {

constexpr int ITEMS = 1200;

// Up only for short windows; everything else is kept. Each item sent is announced on `acks`
// ("S <n>") and waits for the parent's go-ahead on `go`, so the parent can kill mid-flush.
bool _service_up(int item) { return item % 300 >= 200 && item % 300 < 205; }

class ChildTransport : public HttpTransport {
  public:
    ChildTransport(std::atomic<int>& current, int acks, int go)
        : _current(current), _acks(acks), _go(go) {}
    HttpResult perform(const HttpRequest& req) override {
        if (!_service_up(_current.load())) return {.error = "connection refused"};
        auto body = nlohmann::json::parse(req.body);
        std::string line = "S " + body["ratings"][0]["track_id"].get<std::string>() + "\n";
        if (::write(_acks, line.data(), line.size()) < 0) ::_exit(3);
        char c;
        if (::read(_go, &c, 1) != 1) ::_exit(4);
        return {.answered = true, .status = 200, .body = "{}"};
    }

  private:
    std::atomic<int>& _current;
    int _acks, _go;
};

[[noreturn]] void _child(const std::filesystem::path& outbox, int acks, int go) {
    std::atomic<int> current{0};
    {
        HostClient host("http://127.0.0.1:9", "key", "machine", outbox,
                        {.http = std::make_shared<ChildTransport>(current, acks, go)});
        for (int i = 0; i < ITEMS; ++i) {
            current = i;
            host.rate({{std::to_string(i), "yes"}});
            std::string line = "D " + std::to_string(i) + "\n";
            if (::write(acks, line.data(), line.size()) < 0) ::_exit(3);
            char c;
            if (::read(go, &c, 1) != 1) ::_exit(4);
        }
    }
    ::_exit(0);
}

struct Trial {
    std::set<int> done, sent;
    bool killed = false;
};

// Runs one child in lockstep (it waits for a go-ahead after every acknowledgement) and kills it
// at the `kill_at`-th one (of a send only, when `at_send`: the child then waits inside a flush),
// or, when `delay_us` is set, that long after letting it go on from there, in the middle of
// whatever it does next.
Trial _run(const std::filesystem::path& outbox, int kill_at, bool at_send, int delay_us) {
    int acks[2], go[2];
    EXPECT_EQ(::pipe(acks), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(acks[0]);
        ::close(go[1]);
        _child(outbox, acks[1], go[0]);
    }
    ::close(acks[1]);
    ::close(go[0]);
    Trial t;
    FILE* in = ::fdopen(acks[0], "r");
    char kind;
    int n, seen = 0;
    while (std::fscanf(in, " %c %d", &kind, &n) == 2) {
        (kind == 'D' ? t.done : t.sent).insert(n);
        if (!t.killed && (!at_send || kind == 'S') && ++seen == kill_at) {
            if (delay_us > 0) {
                if (::write(go[1], "g", 1) != 1) break;
                ::usleep(static_cast<useconds_t>(delay_us));
            }
            ::kill(pid, SIGKILL);
            t.killed = true;
            continue;
        }
        if (!t.killed && ::write(go[1], "g", 1) != 1) break;
    }
    std::fclose(in);
    ::close(go[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return t;
}

std::filesystem::path shm_dir(int trial) {
    auto p = std::filesystem::path("/dev/shm") /
             ("tavelo-outbox-" + std::to_string(::getpid()) + "-" + std::to_string(trial));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

TEST(OutboxKill, AKilledProcessLeavesEveryKeptItemOnceAndInOrder) {
    std::mt19937 rng(20261221);
    for (int trial = 0; trial < 12; ++trial) {
        fixtures::TempDir dir;
        // On a memory file system when there is one: each keep syncs the file to disk.
        auto outbox = (std::filesystem::is_directory("/dev/shm") ? shm_dir(trial) : dir.path()) /
                      "outbox.jsonl";
        // A third of the trials die while a flush is sending (after an "S"), the others at a
        // random moment after a random acknowledgement.
        const bool at_send = trial % 3 == 0;
        const int kill_at = std::uniform_int_distribution<int>(1, at_send ? 400 : ITEMS)(rng);
        const int delay_us = at_send ? 0 : std::uniform_int_distribution<int>(1, 3000)(rng);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", kill at " + std::to_string(kill_at) +
                     " + " + std::to_string(delay_us) + " us");
        Trial t = _run(outbox, kill_at, at_send, delay_us);
        ASSERT_TRUE(t.killed);

        std::vector<int> in_file;
        for (const auto& line : fixtures::file_lines(outbox)) {
            auto item = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(item.is_object()) << "unparsable line: " << line;
            in_file.push_back(std::stoi(item["body"]["ratings"][0]["track_id"].get<std::string>()));
        }
        EXPECT_TRUE(std::is_sorted(in_file.begin(), in_file.end()));
        std::set<int> unique(in_file.begin(), in_file.end());
        EXPECT_EQ(unique.size(), in_file.size()) << "an item is in the outbox twice";
        for (int n : t.done)
            EXPECT_TRUE(unique.count(n) || t.sent.count(n)) << "item " << n << " was lost";
        // Nothing is in the file that the child never made.
        int highest = t.done.empty() ? -1 : *t.done.rbegin();
        for (int n : in_file) EXPECT_LE(n, highest + 1);
        if (outbox.string().rfind("/dev/shm/", 0) == 0)
            std::filesystem::remove_all(outbox.parent_path());
    }
}

}  // namespace
}  // namespace tavelo::hosted
