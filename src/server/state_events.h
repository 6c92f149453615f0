// The event stream's source: carries each Brain's news of a change to the open /api/events
// streams.
//
// A Brain calls `touch` after every change of its live session and `send` with each new version
// of its state text (Brain::set_on_touch, set_on_change). Touches only wake the composer thread
// ("tavelo-events"): once a burst of changes has settled for EVENT_SETTLE_MS (a track change
// makes four in a millisecond), and at least every STATE_TEXT_MAX_AGE_S for what changes with
// time alone (the end of an on-air track), it has the current Brain's state text composed. The
// Brain publishes a text only when it differs from the last one, so one event goes out per change
// the pages can see, and none while nothing changes. A request that composes the text itself (a
// POST's answer) publishes it at once, and the composer then finds nothing new.
//
// Threads: touch() and send() may be called from any thread, also under the session's locks;
// the rest belongs to the Service's owner thread. Brains may outlive the Service, so they hold a
// weak reference to this and not the Service.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tavelo::server {

class Brain;
class HttpServer;

inline constexpr int EVENT_SETTLE_MS = 20;

class StateEvents {
  public:
    StateEvents() = default;
    ~StateEvents();
    StateEvents(const StateEvents&) = delete;
    StateEvents& operator=(const StateEvents&) = delete;

    // Where events go; null: nowhere (before the HTTP service opens and after it stops).
    void attach(HttpServer* http);
    // The Brain whose text the composer composes (the current one; null: none).
    void follow(const std::shared_ptr<Brain>& brain);
    void touch();
    // One event with the version, to every open stream.
    void send(std::uint64_t version);
    // Starts or stops (and joins) the composer thread; stop() is safe to call twice.
    void start();
    void stop();

  private:
    void _run();

    std::mutex _lock;  // guards what follows; http->publish is called under it
    std::condition_variable _wake;
    HttpServer* _http = nullptr;
    std::weak_ptr<Brain> _brain;
    bool _stopping = false;
    std::atomic<bool> _touched{false};
    std::thread _thread;
};

}  // namespace tavelo::server
