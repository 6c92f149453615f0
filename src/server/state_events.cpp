#include "server/state_events.h"

#include <pthread.h>

#include <chrono>
#include <string>

#include "server/brain.h"
#include "server/http_server.h"

namespace tavelo::server {

StateEvents::~StateEvents() { stop(); }

void StateEvents::attach(HttpServer* http) {
    std::lock_guard<std::mutex> g(_lock);
    _http = http;
}

void StateEvents::follow(const std::shared_ptr<Brain>& brain) {
    std::lock_guard<std::mutex> g(_lock);
    _brain = brain;
}

// Only the first touch of a burst takes the lock; the composer clears the mark before it composes,
// so a change made while it composes wakes it again.
void StateEvents::touch() {
    if (_touched.exchange(true)) return;
    std::lock_guard<std::mutex> g(_lock);
    _wake.notify_one();
}

void StateEvents::send(std::uint64_t version) {
    std::lock_guard<std::mutex> g(_lock);
    if (_http) _http->publish("{\"version\": " + std::to_string(version) + "}");
}

void StateEvents::start() {
    std::lock_guard<std::mutex> g(_lock);
    if (_thread.joinable()) return;
    _stopping = false;
    _thread = std::thread([this] { _run(); });
}

void StateEvents::stop() {
    {
        std::lock_guard<std::mutex> g(_lock);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void StateEvents::_run() {
    pthread_setname_np(pthread_self(), "tavelo-events");
    std::unique_lock<std::mutex> g(_lock);
    while (!_stopping) {
        _wake.wait_for(g, std::chrono::seconds(STATE_TEXT_MAX_AGE_S),
                       [this] { return _stopping || _touched.load(); });
        if (_touched.load())
            _wake.wait_for(g, std::chrono::milliseconds(EVENT_SETTLE_MS),
                           [this] { return _stopping; });
        if (_stopping) break;
        _touched.store(false);
        auto brain = _brain.lock();
        g.unlock();
        // Publishes when the text differs, which calls send() with the new version.
        if (brain) brain->state_text();
        brain.reset();
        g.lock();
    }
}

}  // namespace tavelo::server
