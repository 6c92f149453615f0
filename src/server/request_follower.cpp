/*
 * Keeps a Brain in step with the hosted request page. watch_remote repeats a round that first
 * takes in requests and the page's open state, then pushes the announced track when it has
 * changed. publish_request_page sets a new link, sends the catalogue and resets the requests.
 * Other callers hand tasks to one process-wide queue; the rounds and the publishing call the
 * Remote directly, so they can run beside a queued task.
 */
#include "server/request_follower.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "hosted/remote.h"

namespace tavelo::server {
namespace {
using Json = nlohmann::json;
using core::log_line;
using library::with_separators;

// One worker, started by the first push, runs the tasks in the order they came, so no two overlap
// and a push does not wait for them to run.
class RequestPageQueue {
  public:
    void push(std::function<void()> task) {
        {
            std::lock_guard g(_m);
            _tasks.push_back(std::move(task));
            if (!_started) {
                _started = true;
                std::thread([this] { _run(); }).detach();
            }
        }
        // The worker and drain wait on the same condition variable, so waking just one could wake
        // a drain and leave the task lying.
        _cv.notify_all();
    }
    // _busy covers the last task, which is off the queue but still running. A task must not call
    // this: it would wait for itself.
    void drain() {
        std::unique_lock l(_m);
        _cv.wait(l, [this] { return _tasks.empty() && !_busy; });
    }

  private:
    void _run() {
        pthread_setname_np(pthread_self(), "tavelo-request-page");
        std::unique_lock l(_m);
        for (;;) {
            _cv.wait(l, [this] { return !_tasks.empty(); });
            auto task = std::move(_tasks.front());
            _tasks.pop_front();
            _busy = true;
            // Unlocked while the task runs, so others can push during a slow call and a task may
            // push another.
            l.unlock();
            try {
                task();
            } catch (...) {
                // A call to the request page that fails is dropped; the page catches up later.
            }
            l.lock();
            _busy = false;
            _cv.notify_all();
        }
    }
    std::mutex _m;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _tasks;
    bool _busy = false;
    bool _started = false;
};

// Lives for the whole process; its worker is never joined.
RequestPageQueue& request_page_queue() {
    // Never deleted, because the detached worker goes on using it until the process ends.
    static auto* queue = new RequestPageQueue();
    return *queue;
}

// Clears what the page still holds from the last run, once per program run.
void _clear_leftovers(Brain& brain, hosted::Remote& remote) {
    auto& state = requests_state();
    {
        core::MutexLock g(state.m);
        if (state.cleared) return;
    }
    // A page that cannot clear now keeps its leftovers; the requests are forgotten here anyway.
    const std::int64_t n = remote.clear_requests().value().value_or(0);
    if (n > 0)
        log_line("  cleared " + std::to_string(n) + " leftover request" + (n == 1 ? "" : "s") +
                 " from last time");
    brain.keep_requests({});
    remote.set_last_id(0);
    // Set last: an exception from the steps above leaves cleared false, so a later call tries
    // again. The lock is not held across the calls to the page.
    core::MutexLock g(state.m);
    state.cleared = true;
}

// The track to announce: the one on air, else the snapshot's current track.
std::pair<std::string, Json> _announced_track(Brain& brain) {
    Json track = brain.on_air().value_or(Json());
    if (track.is_null()) {
        if (auto id = brain.current_id())
            if (auto t = brain.lib().find(*id)) track = track_json(*t);
    }
    if (!track.is_object()) return {"", Json()};
    // dump keeps the kind of key: the number 12 and the text "12" give different ids, as the text
    // keeps its quotes.
    return {track.contains("id") ? track["id"].dump() : "", track};
}

}  // namespace

void _to_request_page(std::function<void()> task) { request_page_queue().push(std::move(task)); }
void drain_request_page_queue() { request_page_queue().drain(); }

bool _follow_request_page(Brain& brain, hosted::Remote& remote) {
    if (auto queued = remote.queued_ids()) brain.keep_requests(*queued);
    auto open = remote.server_open();
    if (!open) return false;
    auto& state = requests_state();
    {
        // For LOCAL_OPEN_HOLD_S after a local open or close the page's state is not adopted, so an
        // answer older than that change can't undo it.
        core::MutexLock g(state.m);
        if (brain.clock().now() - state.local_at < LOCAL_OPEN_HOLD_S) return false;
    }
    brain.set_requests_open(*open);
    return true;
}

void follow_request_page_once(Brain& brain, FollowerState& st) {
    auto remote = brain.remote_link();
    if (!remote || !remote->enabled()) return;
    const bool fresh = remote != st.served;
    if (fresh) {
        // Holding the pointer keeps the old Remote alive, so a new one can't get the same address
        // and pass for it.
        st.served = remote;
        st.announced.reset();
    }
    try {
        if (fresh) _clear_leftovers(brain, *remote);
        // A poll without an answer brings nothing; the next round asks again.
        const auto polled = remote->poll_requests();
        if (polled && !polled->empty()) {
            const std::vector<hosted::Request>& incoming = *polled;
            brain.add_requests(incoming);
            std::vector<std::int64_t> ids;
            for (const auto& r : incoming) {
                ids.push_back(r.id);
                log_line("  request: " + r.display() +
                         (r.votes > 1 ? " (x" + std::to_string(r.votes) + ")" : ""));
            }
            // Comes after add_requests, so requests are marked as seen only once the Brain has
            // been given them.
            remote->ack(ids, "seen");
        }
        const bool adopted = _follow_request_page(brain, *remote);
        auto [id, track] = _announced_track(brain);
        // An unset announced differs from the empty id, so a fresh link gets a push even when
        // there is no track, with empty artist and title.
        if (!st.announced || *st.announced != id) {
            st.announced = id;
            std::string artist = track.is_object() ? track.value("artist", "") : "";
            std::string title = track.is_object() ? track.value("title", "") : "";
            std::optional<bool> open;
            // This side's open state goes along only on a fresh link whose own state was not
            // adopted just now.
            if (fresh && !adopted) open = brain.requests_open();
            remote->push_now_playing(artist, title, open);
        }
    } catch (const std::exception& e) {
        log_line(std::string("  remote hiccup: ") + e.what());
        brain.note(std::string("remote hiccup: ") + e.what());
    }
}

void watch_remote(std::shared_ptr<Brain> brain) {
    FollowerState state;
    while (!brain->stop_event().is_set()) {
        follow_request_page_once(*brain, state);
        if (brain->stop_event().wait_for(REMOTE_POLL_SECONDS)) break;
    }
}

void publish_request_page(Brain& brain) {
    const auto& s = brain.settings();
    auto remote = std::make_shared<hosted::Remote>(s.REMOTE_URL, s.REMOTE_SECRET);
    brain.set_remote(remote);
    const auto& tracks = brain.lib().all_tracks();
    const std::string total = with_separators(static_cast<std::int64_t>(tracks.size()));
    log_line("");
    log_line("syncing " + total + " tracks to " + remote->url() + " ...");
    const auto published = remote->sync_catalogue(tracks, [](std::size_t done, std::size_t all) {
        std::cout << "\r  " << with_separators(static_cast<std::int64_t>(done)) << "/"
                  << with_separators(static_cast<std::int64_t>(all)) << std::flush;
    });
    if (published && *published > 0) {
        // Goes back to the start of the progress line; the 20 trailing spaces below cover what is
        // left of it.
        std::cout << "\r";
        log_line("  catalogue live: " + with_separators(*published) + " tracks" +
                 std::string(20, ' '));
        // Does nothing if the leftovers were cleared earlier in this run, so the two resets after
        // it are needed when publishing again.
        _clear_leftovers(brain, *remote);
        remote->set_last_id(0);
        brain.keep_requests({});
        remote->set_open(true);
    } else {
        log_line("  sync failed: " + published.error());
        brain.note("sync failed: " + published.error());
    }
}

}  // namespace tavelo::server
