// The store's writer thread: offers and choices logged by the suggestion rounds, written in the
// order they came, one transaction per batch.
#include <pthread.h>

#include "core/log.h"
#include "learn/store.h"

namespace tavelo::learn {
// The next offer id is handed out when the offer is logged, before its row exists: AUTOINCREMENT
// would give the larger of the highest id ever used (sqlite_sequence) and the highest id now.
void Store::_start_writer() {
    std::int64_t last = 0;
    {
        std::lock_guard<std::mutex> g(_m);
        auto st = _db.prepare(
            "SELECT MAX(IFNULL((SELECT seq FROM sqlite_sequence WHERE name = 'pick'), 0), "
            "IFNULL((SELECT MAX(id) FROM pick), 0))");
        if (st.step()) last = st.get_int(0);
    }
    std::lock_guard<std::mutex> q(_queue_lock);
    _next_offer_id = last + 1;
    _writer_running = true;
    _writer = std::thread([this] { _write_loop(); });
}

void Store::_stop_writer() {
    std::thread writer;
    {
        std::lock_guard<std::mutex> q(_queue_lock);
        _writer_running = false;  // later offers are written at once
        writer.swap(_writer);
    }
    _queue_wake.notify_all();
    if (writer.joinable()) writer.join();  // it writes what is queued first
}

void Store::flush() {
    std::unique_lock<std::mutex> q(_queue_lock);
    _queue_idle.wait(q, [this] { return _queue.empty() && !_writing; });
}

void Store::_write_loop() {
    pthread_setname_np(pthread_self(), "tavelo-picks");
    std::unique_lock<std::mutex> q(_queue_lock);
    for (;;) {
        _queue_wake.wait(q, [this] { return !_queue.empty() || !_writer_running; });
        if (_queue.empty()) break;  // stopping, and all is written
        std::vector<Logged> batch;
        batch.swap(_queue);
        _writing = true;
        q.unlock();
        {
            std::lock_guard<std::mutex> g(_m);
            _write_batch(batch);
        }
        q.lock();
        _writing = false;
        _queue_idle.notify_all();
    }
    _queue_idle.notify_all();
}

// A failing row does not hold up the others; a failing transaction loses its batch. Either is
// printed the first time only.
void Store::_write_batch(const std::vector<Logged>& batch) {
    auto report = [this](const std::exception& e) {
        if (_write_failed) return;
        _write_failed = true;
        core::log_line(std::string("  (learning store: couldn't log an offer: ") + e.what() + ")");
    };
    try {
        core::with_transaction(_db, [&] {
            for (const Logged& item : batch) {
                try {
                    if (!item.chosen) {
                        _insert_offer(item);
                        continue;
                    }
                    auto moved = _moved_ids.find(item.offer_id);
                    _record_choice(moved == _moved_ids.end() ? item.offer_id : moved->second,
                                   *item.chosen);
                } catch (const std::exception& e) {
                    report(e);
                }
            }
        });
    } catch (const std::exception& e) {
        report(e);
    }
}

}  // namespace tavelo::learn
