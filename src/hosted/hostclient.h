// HostClient: the client of the hosted service (library upload, plays and deck events, verdicts,
// session marks, set plans, support messages, hosted suggestions).
//
// Every call that can fail answers a core::Result (or core::Status) and never throws; the failure
// carries the reason ("HTTP 401: bad key", the transport's message, ...), empty when the service
// answered without saying why or the client is disabled, so the caller puts its own words there.
// A client without url, key or machine id is disabled: it makes no request and fails every call.
// last_error() and unreachable() describe the last call of any thread: they are kept for the
// diagnostics record (`host_last_error`), not for a caller to learn how its own call went.
//
// Plays, deck events, verdicts and session marks that cannot reach the service wait in the
// outbox file (one JSON object {"path", "body"} per line, ASCII) and leave in order as soon as
// the service answers again. The outbox keeps at most OUTBOX_MAX items, dropping the oldest; it
// is only ever appended to (one whole line per write) or replaced whole through a temporary
// sibling, so a process killed at any moment leaves a file of whole lines, each item once.
//
// Threads: every operation may be called from any thread. One sender thread per client fires
// the pending play after its delay and sends the deck events, in the order they were made.
// Time comes from the given clock, so tests move it by hand.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "hosted/http_client.h"
#include "library/bridge_common.h"

namespace tavelo::hosted {

using Json = nlohmann::json;

inline constexpr double TIMEOUT = 8.0;
inline constexpr double SYNC_TIMEOUT = 60.0;
inline constexpr double LONG_TIMEOUT = 45.0;  // re-planning and support messages
inline constexpr double HOST_DOWN_S = 60.0;
inline constexpr std::size_t OUTBOX_MAX = 5000;
inline constexpr double PLAY_DELAY_S = 45.0;

// ~/.tavelo/outbox.jsonl
std::filesystem::path default_outbox_path();

struct HostOptions {
    std::shared_ptr<HttpTransport> http{};  // null: a CurlTransport with `tls`
    core::Clock* clock = nullptr;           // null: the system clock
    HttpOptions tls{};
};

// The seed sent with a suggestion request for a track the service was never sent, in order.
using Seed = std::vector<std::pair<std::string, std::string>>;

class HostClient {
  public:
    HostClient(std::string url, std::string secret, std::string machine_id,
               std::optional<std::filesystem::path> outbox_path = std::nullopt,
               HostOptions opts = {});
    ~HostClient();
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;

    const std::string& url() const { return _url; }
    const std::string& machine_id() const { return _machine_id; }
    bool enabled() const { return _enabled; }
    // The last call's failure (empty after a success) and whether it found no service; for the
    // diagnostics record only.
    std::string last_error() const;
    bool unreachable() const;
    const std::filesystem::path& outbox_path() const { return _outbox_path; }

    // The number of tracks the service now holds for this machine. Setting `stop` ends an upload
    // in flight (failing with "stopped").
    core::Result<std::int64_t> sync_library(const std::vector<library::TrackPtr>& tracks,
                                            const core::StopEvent* stop = nullptr);
    // These three keep their item in the outbox when the service cannot take it now (and fail).
    core::Result<Json> reset_session();
    // (portable track id, "yes" / "no" / "" to withdraw)
    core::Result<Json> rate(const std::vector<std::pair<std::string, std::string>>& ratings);
    core::Result<Json> session_end();
    core::Result<Json> import_plays(const std::string& origin, const Json& lists);
    // The plans, one plan, and a new route for the rest of a plan; a reply that is not `ok`
    // fails with an empty message.
    core::Result<Json> plans();
    core::Result<Json> plan(std::int64_t id);
    core::Result<Json> replan(const std::vector<std::string>& history,
                              const std::vector<std::string>& remaining, int slots, int lean,
                              bool lift);
    // The reference the service gives the message; the failure is a message for the DJ (the
    // service's own words without the "HTTP <status>: " before them, else "no answer").
    core::Result<std::string> send_support(const std::string& note, const Json& diagnostics);
    // The suggestions (a list, empty when the reply has none). Within HOST_DOWN_S of a call that
    // found no service it fails at once with that call's reason, making no request.
    core::Result<Json> suggest(const std::string& track_id, int n = 5, int lean = 0,
                               bool lift = false, const Seed& seed = {});

    // The watcher's report of a new track on the deck: closes the previous track's deck event
    // and starts the new track's pending play.
    void note_track_change(const std::string& track_id, bool from_suggestion,
                           const std::string& artist, const std::string& title,
                           const std::string& genre, std::optional<double> bpm,
                           const std::string& camelot);
    void push_play_debounced(const std::string& track_id, double delay = PLAY_DELAY_S,
                             bool from_suggestion = false, const std::string& artist = {},
                             const std::string& title = {});
    // Both send on the calling thread's behalf and return once sent (or kept). They answer
    // whether there was a deck event / a pending play: what could not leave waits in the outbox.
    bool flush_deck_event();
    bool flush_pending_play();
    // Sends waiting items in order until one finds the service unreachable, failing (5xx) or
    // overloaded (429); an item refused otherwise is dropped with a log line. The number sent.
    int flush_outbox();

  private:
    struct Call {
        std::string method;
        std::string path;
        Params query{};
        std::optional<Json> body{};
        bool gzip = false;
        double timeout = TIMEOUT;
        const core::StopEvent* stop = nullptr;
    };
    struct Pending {
        std::string track_id;
        double at;
        double due;  // monotonic
        bool from_suggestion;
        std::string artist, title;
    };
    struct Deck {
        std::string track_id;
        double at;
        bool from_suggestion;
        std::string genre;
        std::optional<double> bpm;
        std::string camelot;
    };
    struct Job {
        std::string path;
        Json body;
    };

    // `try_again` is set when the call may succeed later: no answer, or a 5xx or 429 status.
    core::Result<Json> _safe(const Call& call, bool* was_unreachable = nullptr,
                             bool* try_again = nullptr);
    void _refused(const std::string& path, const std::string& why);
    core::Result<Json> _send_or_keep(const std::string& path, const Json& body);
    // flush_outbox; `stopped_by` gets the failure of the item that stayed, if one did.
    int _flush_outbox(std::string* stopped_by);
    bool _outbox_waiting() const;
    void _keep(const std::string& path, const Json& body);
    void _file_error(const std::string& what);
    Json _deck_event_body(const Deck& deck, double now, bool reported) const;
    Json _play_body(const Pending& p) const;
    void _enqueue(Job job);
    void _sender_loop();
    void _set_outcome(const std::string& error, bool unreachable);

    std::string _url, _secret, _machine_id;
    bool _enabled;
    std::filesystem::path _outbox_path;
    std::shared_ptr<HttpTransport> _http;
    core::Clock* _clock;

    mutable std::mutex _outcome_m;
    std::string _last_error;
    bool _unreachable = false;

    std::mutex _outbox_lock;
    std::atomic<bool> _file_error_shown{false};

    // The pending play, the deck, the back-off and the sender's queue.
    std::mutex _m;
    std::condition_variable _cv;
    std::optional<Pending> _pending;
    std::optional<Deck> _deck;
    double _down_until = 0.0;
    std::string _down_reason;  // the failure that started the back-off
    std::deque<Job> _jobs;
    bool _busy = false;
    bool _stopping = false;
    std::thread _sender;
};

}  // namespace tavelo::hosted
