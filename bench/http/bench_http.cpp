// Load on the phone page's endpoint: many phones polling /api/state over keep-alive connections;
// then the status page's /api/status the same way, and picks through /api/pick one after another.
//
//   bench_http [--tracks N] [--clients C] [--requests R] [--seconds S] [--loops L] [--hold H]
//              [--client-threads T] [--blocking 1] [--picks P]
//
// Generates a Serato library of N tracks (default 10,000), starts the service on a free port of
// 127.0.0.1, makes a track current, and lets C clients (default 200) each send up to R requests
// (default 2,000), stopping early after S seconds (default 30). Prints the throughput and latency
// percentiles, and the same figures as ratios to the floor measured in this run: building and
// writing the same answer without HTTP (snapshot + JSON text). Then the same load on the same
// server's phone page route, whose page here is 2,200 bytes like a state answer, and the ratio of
// the two throughputs. --loops sets the server's event loops (default: its own choice); --hold
// keeps the server up H seconds afterwards so an outside tool (wrk) can load it too. The clients
// are connections driven by T threads (default 4, see load_client.h); --blocking 1 gives each
// client a thread of its own instead, as the phones' own threads would be. The service learns from
// the generated library's history as it does at every start; --picks P (default 200) picks P
// different tracks through /api/pick, each a whole suggestion round, and prints the median time
// of a pick from sending it to its answer.
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "load_client.h"
#include "server/brain.h"
#include "server/http_reply.h"
#include "server/service.h"
#include "sources/serato/demo_library.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace server = tavelo::server;

struct Options {
    long tracks = 10000;
    int clients = 200;
    int requests = 2000;
    double seconds = 30.0;
    int loops = 0;      // the server's event loops; 0: its default
    double hold = 0.0;  // seconds to keep serving afterwards, for an outside load tool
    int client_threads = 4;
    bool blocking = false;  // one thread per client instead
    int picks = 200;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--tracks")
            o.tracks = std::stol(argv[i + 1]);
        else if (name == "--clients")
            o.clients = std::stoi(argv[i + 1]);
        else if (name == "--requests")
            o.requests = std::stoi(argv[i + 1]);
        else if (name == "--seconds")
            o.seconds = std::stod(argv[i + 1]);
        else if (name == "--loops")
            o.loops = std::stoi(argv[i + 1]);
        else if (name == "--hold")
            o.hold = std::stod(argv[i + 1]);
        else if (name == "--picks")
            o.picks = std::stoi(argv[i + 1]);
    }
    return o;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0.0;
    auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// Median time, in milliseconds, of building and writing the snapshot without HTTP.
double snapshot_floor_ms(const server::Brain& brain) {
    std::vector<double> times;
    for (int i = 0; i < 400; ++i) {
        auto t0 = Clock::now();
        auto text = server::dump_json(brain.snapshot());
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (text.empty()) std::abort();
    }
    std::sort(times.begin(), times.end());
    return percentile(times, 0.5);
}

tavelo::bench::Load run_clients(int port, const Options& o, const char* path) {
    tavelo::bench::LoadOptions lo;
    lo.clients = o.clients;
    lo.requests = o.requests;
    lo.seconds = o.seconds;
    lo.threads = o.client_threads;
    return o.blocking ? tavelo::bench::run_thread_clients(port, path, lo)
                      : tavelo::bench::run_event_clients(port, path, lo);
}

// CPU seconds this process (client and server) has used so far.
double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Each pick's time from sending it to reading its answer, sorted; tracks spread over the library.
std::vector<double> pick_times_ms(int port, const server::Brain& brain, int picks) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);  // headers and body go in two writes
    const auto& tracks = brain.lib().all_tracks();
    std::vector<double> out;
    for (int i = 0; i < picks && !tracks.empty(); ++i) {
        const auto& t = tracks[(static_cast<std::size_t>(i) * 7919) % tracks.size()];
        const std::string body = "{\"id\": " + nlohmann::json(t->id.text()).dump() + "}";
        auto t0 = Clock::now();
        auto r = cli.Post("/api/pick", body, "application/json");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r && r->status == 200) out.push_back(ms);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const fs::path dir =
        fs::temp_directory_path() / ("tavelo-bench-http-" + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    const fs::path db = dir / "master.sqlite";
    tavelo::serato::write_demo_library(db, o.tracks, 1);

    server::Settings settings;
    settings.PORT = 0;
    settings.HOME = dir / "home";
    server::ServiceOptions options;
    options.bind_host = "127.0.0.1";
    options.start_watchers = false;
    options.http.loops = o.loops;
    // A phone page as long as a typical state answer with a track playing.
    server::Pages pages{std::string(2200, 'x'), "overlay", "status"};
    int status = 0;
    {
        server::Service svc(settings, pages, options);
        auto brain = svc.start(db.string());
        if (!brain) {
            std::fprintf(stderr, "the library did not load\n");
            return 1;
        }
        brain->set_current(brain->lib().all_tracks().front()->id, "manual");
        const double floor_ms = snapshot_floor_ms(*brain);
        const std::size_t body_bytes = server::dump_json(brain->snapshot()).size();

        // A first short round of both routes, not counted: connections, buffers and the state
        // text exist before either route is measured, so the order of the two does not matter.
        Options warm = o;
        warm.requests = std::max(1, o.requests / 20);
        run_clients(svc.port(), warm, "/api/state");
        run_clients(svc.port(), warm, "/");
        auto load = run_clients(svc.port(), o, "/api/state");
        const auto& l = load.latencies_ms;
        const double rps = static_cast<double>(l.size()) / load.wall_s;
        std::printf(
            "\n/api/state over HTTP: %zu tracks loaded, %d clients with keep-alive, %zu-byte "
            "answer\n",
            brain->lib().all_tracks().size(), o.clients, body_bytes);
        std::printf("  requests  %zu ok, %ld failed, in %.2f s\n", l.size(), load.errors,
                    load.wall_s);
        std::printf("  throughput  %.0f requests/s\n", rps);
        std::printf("  latency  p50 %.2f ms   p90 %.2f ms   p99 %.2f ms   max %.2f ms\n",
                    percentile(l, 0.5), percentile(l, 0.9), percentile(l, 0.99),
                    l.empty() ? 0.0 : l.back());
        std::printf("  floor (snapshot + JSON text, no HTTP)  %.3f ms\n", floor_ms);
        std::printf("  ratios to the floor  p50 %.1fx   p90 %.1fx   p99 %.1fx\n",
                    percentile(l, 0.5) / floor_ms, percentile(l, 0.9) / floor_ms,
                    percentile(l, 0.99) / floor_ms);
        auto page = run_clients(svc.port(), o, "/");
        const auto& pl = page.latencies_ms;
        const double page_rps = static_cast<double>(pl.size()) / page.wall_s;
        std::printf("\nphone page route of the same server, %zu-byte page\n",
                    svc.pages().phone.size());
        std::printf("  requests  %zu ok, %ld failed, in %.2f s\n", pl.size(), page.errors,
                    page.wall_s);
        std::printf("  throughput  %.0f requests/s\n", page_rps);
        std::printf("  latency  p50 %.2f ms   p90 %.2f ms   p99 %.2f ms   max %.2f ms\n",
                    percentile(pl, 0.5), percentile(pl, 0.9), percentile(pl, 0.99),
                    pl.empty() ? 0.0 : pl.back());
        std::printf(
            "\n/api/state throughput %.2fx the page route's (floor 0.80x); p99 %.2f ms (floor 5 "
            "ms)\n",
            rps / page_rps, percentile(l, 0.99));

        run_clients(svc.port(), warm, "/api/status");
        auto st = run_clients(svc.port(), o, "/api/status");
        const auto& sl = st.latencies_ms;
        const double status_rps = static_cast<double>(sl.size()) / st.wall_s;
        std::printf("\n/api/status over HTTP, %zu-byte answer\n",
                    svc.status_text(brain, true, {}) ? svc.status_text(brain, true, {})->body.size()
                                                     : std::size_t{0});
        std::printf("  requests  %zu ok, %ld failed, in %.2f s\n", sl.size(), st.errors, st.wall_s);
        std::printf("  throughput  %.0f requests/s (%.2fx the page route's)\n", status_rps,
                    status_rps / page_rps);
        std::printf("  latency  p50 %.2f ms   p90 %.2f ms   p99 %.2f ms\n", percentile(sl, 0.5),
                    percentile(sl, 0.9), percentile(sl, 0.99));

        const double cpu_before = cpu_s();
        const auto picks = pick_times_ms(svc.port(), *brain, o.picks);
        const double cpu_per_pick_ms =
            picks.empty() ? 0.0
                          : (cpu_s() - cpu_before) * 1000.0 / static_cast<double>(picks.size());
        std::printf("\n/api/pick, %zu picks one after another (each a suggestion round, learned)\n",
                    picks.size());
        std::printf("  latency  p50 %.2f ms   p90 %.2f ms   max %.2f ms\n", percentile(picks, 0.5),
                    percentile(picks, 0.9), picks.empty() ? 0.0 : picks.back());
        // Less moved by a busy machine than the latency: what a pick costs, client included.
        std::printf("  CPU per pick (client and service)  %.3f ms\n", cpu_per_pick_ms);
        status = load.errors == 0 && page.errors == 0 && st.errors == 0 ? 0 : 1;
        if (o.hold > 0) {
            std::printf("\nserving http://127.0.0.1:%d/api/state for %.0f s\n", svc.port(), o.hold);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
