// Play and deck reporting, the sender thread and the outbox file of the host client.
#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "core/atomic_file.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "hosted/hostclient.h"

namespace tavelo::hosted {
namespace {

constexpr double SENDER_TICK_S =
    0.25;  // how often the sender looks at the clock while a play waits

// The non-blank lines of the outbox text.
std::vector<std::string> _lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

std::string _joined(std::vector<std::string>::const_iterator from,
                    std::vector<std::string>::const_iterator to) {
    std::string out;
    for (auto it = from; it != to; ++it) out += *it + "\n";
    return out;
}

}  // namespace

HostClient::~HostClient() {
    {
        std::lock_guard<std::mutex> g(_m);
        _stopping = true;
    }
    _cv.notify_all();
    if (_sender.joinable()) _sender.join();
}

// ---- plays and deck events ----

Json HostClient::_deck_event_body(const Deck& deck, double now, bool reported) const {
    return {{"machine_id", _machine_id},
            {"track_id", deck.track_id},
            {"at", deck.at},
            {"played_s", std::max(0.0, now - deck.at)},
            {"reported", reported},
            {"from_suggestion", deck.from_suggestion},
            {"genre", deck.genre},
            {"bpm", deck.bpm ? Json(*deck.bpm) : Json(nullptr)},
            {"camelot", deck.camelot}};
}

Json HostClient::_play_body(const Pending& p) const {
    return {{"machine_id", _machine_id},
            {"track_id", p.track_id},
            {"at", p.at},
            {"from_suggestion", p.from_suggestion},
            {"artist", p.artist},
            {"title", p.title}};
}

void HostClient::note_track_change(const std::string& track_id, bool from_suggestion,
                                   const std::string& artist, const std::string& title,
                                   const std::string& genre, std::optional<double> bpm,
                                   const std::string& camelot) {
    if (!_enabled) return;
    {
        std::lock_guard<std::mutex> g(_m);
        double now = _clock->now();
        if (_deck) {
            // The play of the track on the deck is still pending: its 45 seconds had not passed.
            bool reported =
                !(_pending && _pending->track_id == _deck->track_id && _pending->at == _deck->at);
            _jobs.push_back({"/api/deck_event", _deck_event_body(*_deck, now, reported)});
        }
        _deck = Deck{track_id, now, from_suggestion, genre, bpm, camelot};
        _pending = Pending{track_id,        now,    _clock->monotonic() + PLAY_DELAY_S,
                           from_suggestion, artist, title};
    }
    _cv.notify_all();
}

void HostClient::push_play_debounced(const std::string& track_id, double delay,
                                     bool from_suggestion, const std::string& artist,
                                     const std::string& title) {
    if (!_enabled) return;
    {
        std::lock_guard<std::mutex> g(_m);
        _pending = Pending{track_id,        _clock->now(), _clock->monotonic() + delay,
                           from_suggestion, artist,        title};
    }
    _cv.notify_all();
}

bool HostClient::flush_deck_event() {
    if (!_enabled) return false;
    std::unique_lock<std::mutex> l(_m);
    if (!_deck) return false;
    bool reported =
        !(_pending && _pending->track_id == _deck->track_id && _pending->at == _deck->at);
    _jobs.push_back({"/api/deck_event", _deck_event_body(*_deck, _clock->now(), reported)});
    _deck.reset();
    _cv.notify_all();
    // Deck events leave in order on the sender thread; wait until this one has gone (or is kept).
    _cv.wait(l, [this] { return (_jobs.empty() && !_busy) || _stopping; });
    return true;
}

bool HostClient::flush_pending_play() {
    if (!_enabled) return false;
    std::optional<Pending> p;
    {
        std::lock_guard<std::mutex> g(_m);
        p.swap(_pending);
    }
    if (!p) return false;
    _send_or_keep("/api/play", _play_body(*p));
    return true;
}

void HostClient::_sender_loop() {
    pthread_setname_np(pthread_self(), "tavelo-host-send");
    std::unique_lock<std::mutex> l(_m);
    for (;;) {
        if (!_jobs.empty()) {
            Job job = std::move(_jobs.front());
            _jobs.pop_front();
            _busy = true;
            bool stopping = _stopping;
            l.unlock();
            // A client going away keeps what it has not sent rather than wait on the network.
            if (stopping)
                _keep(job.path, job.body);
            else
                _send_or_keep(job.path, job.body);
            l.lock();
            _busy = false;
            _cv.notify_all();
            continue;
        }
        if (_stopping) return;
        if (!_pending) {
            _cv.wait(l);
            continue;
        }
        double left = _pending->due - _clock->monotonic();
        if (left > 0) {
            _cv.wait_for(l, std::chrono::duration<double>(std::min(left, SENDER_TICK_S)));
            continue;
        }
        Pending p = std::move(*_pending);
        _pending.reset();
        _busy = true;
        l.unlock();
        _send_or_keep("/api/play", _play_body(p));
        l.lock();
        _busy = false;
        _cv.notify_all();
    }
}

// ---- the outbox ----

core::Result<Json> HostClient::_send_or_keep(const std::string& path, const Json& body) {
    if (!_enabled) return core::fail("");
    if (_outbox_waiting()) {
        std::string stopped_by;
        _flush_outbox(&stopped_by);
        if (_outbox_waiting()) {
            _keep(path, body);  // behind the items already waiting
            return core::fail(std::move(stopped_by));
        }
    }
    bool try_again = false;
    auto r = _safe({.method = "POST", .path = path, .body = body}, nullptr, &try_again);
    if (!r && try_again)
        _keep(path, body);
    else if (!r)
        _refused(path, r.error());
    return r;
}

bool HostClient::_outbox_waiting() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(_outbox_path, ec);
    return !ec && size > 0;
}

void HostClient::_refused(const std::string& path, const std::string& why) {
    core::log_line("  outbox: " + path + " dropped: " + why);
}

void HostClient::_file_error(const std::string& what) {
    if (!_file_error_shown.exchange(true)) core::log_line("  outbox: " + what);
}

// The file is replaced whole (temporary sibling, fsync, rename) under the outbox lock, so a
// reader or a killed process never sees a half-written line, and an item appended while a flush
// runs lands after the flush's rewrite.
void HostClient::_keep(const std::string& path, const Json& body) {
    std::string line =
        Json{{"path", path}, {"body", body}}.dump(-1, ' ', true, Json::error_handler_t::replace);
    std::lock_guard<std::mutex> g(_outbox_lock);
    try {
        auto lines = _lines(core::read_file(_outbox_path).value_or(std::string{}));
        lines.push_back(std::move(line));
        auto from = lines.size() > OUTBOX_MAX ? lines.end() - OUTBOX_MAX : lines.begin();
        core::write_file_atomic(_outbox_path, _joined(from, lines.end()), 0600);
    } catch (const std::exception& e) {
        _file_error(e.what());
    }
}

int HostClient::flush_outbox() { return _flush_outbox(nullptr); }

int HostClient::_flush_outbox(std::string* stopped_by) {
    if (!_enabled) return 0;
    std::unique_lock<std::mutex> g(_outbox_lock, std::try_to_lock);
    if (!g.owns_lock()) return 0;
    auto text = core::read_file(_outbox_path);
    if (!text) return 0;
    auto lines = _lines(*text);
    int sent = 0;
    std::size_t done = 0;
    for (; done < lines.size(); ++done) {
        // Nesting past the limit would overflow the stack when the body is written out again.
        Json item = core::json_depth_ok(lines[done]) ? Json::parse(lines[done], nullptr, false)
                                                     : Json(Json::value_t::discarded);
        // A line that is not an item is dropped: nothing could be sent from it.
        if (!item.is_object() || !item.contains("path") || !item["path"].is_string() ||
            !item.contains("body"))
            continue;
        std::string path = item["path"];
        if (path.empty() || path[0] != '/') continue;
        bool try_again = false;
        auto r = _safe({.method = "POST", .path = path, .body = item["body"]}, nullptr, &try_again);
        if (!r && try_again) {  // kept, and everything after it, so order holds
            if (stopped_by) *stopped_by = r.error();
            break;
        }
        if (r)
            ++sent;
        else
            _refused(path, r.error());
    }
    if (done == 0 && !lines.empty()) return sent;  // nothing left the file
    try {
        core::write_file_atomic(_outbox_path, _joined(lines.begin() + done, lines.end()), 0600);
    } catch (const std::exception& e) {
        _file_error(e.what());
    }
    return sent;
}

}  // namespace tavelo::hosted
