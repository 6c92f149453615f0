// The insides of the HTTP server (http_server.h), shared by its two files: http_server.cpp runs
// the loops, the accepting and the workers; http_conn.cpp reads, parses and answers the requests
// of one connection. Nothing outside these two files includes this.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/http_server.h"

namespace tavelo::server::http_detail {

using Clock = std::chrono::steady_clock;

// Drain: the last answer is written and the sending side shut down; what arrives is dropped.
enum class Phase { Head, Body, Chunks, Working, Stream, Drain };

struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    std::string addr;
    bool local = false;
    Phase phase = Phase::Head;
    std::string in;   // bytes received and not yet parsed
    std::string out;  // bytes waiting to be written
    std::size_t out_pos = 0;
    bool close_after_write = false;
    bool keep_alive = true;
    bool head_only = false;
    int served = 0;
    Clock::time_point request_started{};  // first byte of the request being received
    Clock::time_point idle_since{};
    Clock::time_point write_since{};
    Clock::time_point last_event{};  // Stream: when something was last sent
    bool receiving = false;
    RequestView view;
    std::size_t body_left = 0;   // Body: bytes of body still to come
    std::size_t chunk_left = 0;  // Chunks: bytes of the current chunk still to come
    bool chunk_trailer = false;  // Chunks: reading the trailer after the last chunk
    bool chunk_crlf = false;     // Chunks: the CRLF after a chunk's data is due
    std::uint32_t events = 0;
    // This turn's share: the loop turn it was counted in, bytes read and requests parsed since.
    std::uint64_t budget_turn = 0;
    std::size_t turn_bytes = 0;
    int turn_requests = 0;
    bool resume_queued = false;  // in the loop's `resume` list
    Clock::time_point drain_until{};
    std::size_t drained = 0;
    // Closed: the socket is gone and the entry is freed at the end of the loop's turn.
    bool dead = false;

    std::size_t pending_out() const { return out.size() - out_pos; }
};

struct Done {
    std::uint64_t conn = 0;
    Reply reply;
    bool head_only = false;
    bool keep_alive = true;
};

// A connection accepted by the first loop for another one.
struct Accepted {
    int fd = -1;
    std::string addr;
    bool local = false;
};

// One event loop and the connections it owns. Everything but the inbox belongs to its thread.
struct Loop {
    explicit Loop(HttpServer::Impl& server) : srv(server) {}
    ~Loop();
    HttpServer::Impl& srv;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread thread;

    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::vector<std::uint64_t> graveyard;
    std::uint64_t next_id = 1;
    std::uint64_t turn = 0;
    // Connections that stopped at their share with requests taken in but not parsed.
    std::vector<std::uint64_t> resume;
    // Out of descriptors: accepting is off until then (first loop only).
    Clock::time_point accept_paused_until{};

    // Open event streams on this loop (written by the loop, read by publishers): a loop without
    // one is not woken for an event.
    std::atomic<int> streams{0};

    // What other threads hand this loop: answers, events and new connections.
    std::mutex inbox_lock;
    std::vector<Done> done;
    std::vector<std::string> events;
    std::vector<Accepted> accepted;

    void wake();
    void post_done(Done d);
    void post_event(const std::string& data);
    void post_accepted(Accepted a);

    void run(bool accepts);
    void accept_all();
    void adopt(Accepted a);
    void on_readable(Conn& c);
    void fresh_budget(Conn& c);
    void queue_resume(Conn& c);
    void run_resumed();
    void drain(Conn& c);
    void begin_close(Conn& c);
    void accept_at_limit();
    void pause_accepting();
    void on_writable(Conn& c);
    void parse(Conn& c);
    bool parse_head(Conn& c, std::size_t end);
    bool parse_chunks(Conn& c);
    bool answer_ready(Conn& c);
    void submit(Conn& c);
    void answer(Conn& c, const Reply& r, bool head_only, bool keep_alive);
    bool answer_now(Conn& c, const Reply& r, bool keep_alive);
    void refuse(Conn& c, int status, const std::string& text);
    void finish_request(Conn& c);
    void flush(Conn& c);
    void watch(Conn& c, std::uint32_t events);
    void drop(std::uint64_t id);
    void sweep();
    void deliver();
    void close_all();
};

struct Job {
    Loop* loop = nullptr;
    std::uint64_t conn = 0;
    RequestView view;
    bool head_only = false;
    bool keep_alive = true;
};

}  // namespace tavelo::server::http_detail

namespace tavelo::server {

struct HttpServer::Impl {
    Dispatch dispatch;
    Precheck precheck;
    Ready ready;
    HttpOptions options;
    int listen_fd = -1;
    int spare_fd = -1;  // held for accepting a connection to refuse when out of descriptors
    std::vector<std::unique_ptr<http_detail::Loop>> loops;
    std::size_t next_loop = 0;  // the first loop's turn for new connections
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    std::atomic<int> open{0};

    // Connections per client address (other than this computer): counted on accept by the
    // first loop, and on close by whichever loop owned the connection.
    std::mutex addr_lock;
    std::unordered_map<std::string, int> per_addr;

    // Work handed to the workers.
    std::mutex job_lock;
    std::condition_variable job_ready;
    std::deque<http_detail::Job> jobs;

    void run_worker();
    void forget(const std::string& addr);
};

}  // namespace tavelo::server
