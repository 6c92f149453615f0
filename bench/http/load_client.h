// The load of bench_http: many keep-alive clients, each sending one GET at a time and the next
// as soon as the answer is whole.
//
// Each client is a connection, not a thread: a few threads drive them with epoll, as the phones
// of a real night are separate devices and do not compete with the service for its cores. Only
// plain answers with a Content-Length are understood (what our server sends).
#pragma once
#include <string>
#include <vector>

namespace tavelo::bench {

struct LoadOptions {
    int clients = 200;
    int requests = 200;   // per client
    double seconds = 30;  // no new request after this
    int threads = 4;      // that drive the connections
};

struct Load {
    std::vector<double> latencies_ms;  // of the answers with status 200, sorted
    long errors = 0;                   // other statuses, failed connections and broken answers
    double wall_s = 0.0;
};

// Loads http://127.0.0.1:port{path}.
Load run_event_clients(int port, const std::string& path, const LoadOptions& o);
// The same with one thread per client and cpp-httplib's blocking client.
Load run_thread_clients(int port, const std::string& path, const LoadOptions& o);

}  // namespace tavelo::bench
