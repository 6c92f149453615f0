// The live session of one loaded library: the Brain.
//
// A Brain owns the library, the suggestion engine and the learning store; it knows which track
// plays now, where that came from and which five suggestions go with it; it keeps the DJ's
// controls and a short log of recent events, and builds the JSON views the pages read
// (`snapshot` for the phone page, `status_summary` for the status page and the tray).
//
// Threads: every public operation may be called from any thread (the watcher, HTTP threads, the
// tray refresher). Locks:
//   _suggest_lock  serialises everything that runs or changes the engine (rounds, play marks,
//                  controls, reset, rating edits). It may be held while _lock is taken.
//   _lock          the live state (LiveState, recent log, requests, plan); held only for short,
//                  in-memory work. Never taken before _suggest_lock, never held over disk or
//                  network calls.
//   _current_lock  a leaf lock around the one field `current_id`, so the watcher can read it
//                  without _lock (current_id()). Written only while _lock is held too.
//   _maps_lock     a leaf reader/writer lock around the two lookup maps (portable id and match
//                  key -> local id), which the watcher extends with live streaming tracks.
// The engine has no lock of its own. Its played list and ratings are written only under
// _suggest_lock; the views never read them from the engine but from copies (`_played_view`,
// `_ratings_view`) that are replaced under _lock right after each such write. The engine's crate
// index is built once, so `crates_holding` is read under _lock alone. The library's track map
// guards itself (BridgedLibrary).
//
// Construction throws whatever the library build throws (library::NotFound when there is no
// library), std::invalid_argument for a kind that is not registered; every failure of the
// learning step is absorbed and noted. The Brain's kind comes from the kind registry: its
// descriptor builds the library, reads the history and follows the decks.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/stop_event.h"
#include "core/version.h"
#include "learn/store.h"
#include "library/bridge_common.h"
#include "library/digest_map.h"
#include "library/kind.h"
#include "library/now_playing.h"
#include "library/track_key.h"
#include "server/night_record.h"
#include "server/settings.h"
#include "suggest/engine.h"
#include "suggest/pair_scores.h"

namespace tavelo::hosted {
class HostClient;
class Remote;
struct Request;
}  // namespace tavelo::hosted

namespace tavelo::server {

using library::TrackKey;

inline constexpr double ON_AIR_GRACE_S = 20.0;
inline constexpr double ON_AIR_UNKNOWN_DURATION_S = 1200.0;
inline constexpr std::size_t RECENT_LOG_LINES = 50;
inline constexpr int SUGGESTION_COUNT = 5;
inline constexpr int STATE_TEXT_MAX_AGE_S = 2;
inline constexpr std::size_t CONTROL_CRATES = 12;
inline constexpr double FULL_TRUST = 0.9;
inline constexpr std::size_t MAX_REQUESTS = 60;
// Waits between library-upload attempts: 25 waits, 5 hours 18.5 minutes in all.
inline constexpr std::array<double, 25> SYNC_RETRY_S = {30,  60,  120, 300, 600, 900, 900, 900, 900,
                                                        900, 900, 900, 900, 900, 900, 900, 900, 900,
                                                        900, 900, 900, 900, 900, 900, 900};

// The DJ's controls: lean -2..2, lift, crate filter (empty: none).
struct Controls {
    int lean = 0;
    bool lift = false;
    std::string crate;
};

// The current-track state, guarded by Brain::_lock. `live_entry` is kept only by watchers that
// feed the overlay.
struct LiveState {
    std::optional<TrackKey> current_id;
    std::string source = "waiting";  // "waiting", a library kind, or "manual"
    std::string deck;
    std::optional<double> current_since;
    bool current_from_suggestion = false;
    library::PlayEntryPtr live_entry;
    std::vector<suggest::Suggestion> suggestions;
    std::optional<TrackKey> suggestions_for;  // absent while suggestions are being computed
    std::int64_t tracks_played = 0;
    std::int64_t took_suggestions = 0;
    Controls controls;
};

// What a Brain needs from outside. Null pointers mean: default settings, the system clock, the
// store in the settings' home data folder (tavelo.db). Pointed-to objects must outlive the Brain.
struct BrainOptions {
    const Settings* settings = nullptr;
    // Settings the Brain keeps alive itself (a build on a thread that may outlive its caller);
    // used when `settings` is null.
    std::shared_ptr<const Settings> owned_settings;
    // The kind's descriptor; null: the registered kind named by the Brain's library kind.
    const library::KindDescriptor* kind = nullptr;
    // The kinds detected for `available_kinds`; absent: the registry's.
    std::optional<KindList> kinds;
    core::Clock* clock = nullptr;
    std::optional<std::filesystem::path> store_path;
    std::optional<std::uint64_t> engine_seed;  // tests pin the engine's generator
    // The program's version and source revision, shown in the views; the desktop shell passes
    // its own.
    std::string version = core::TAVELO_VERSION;
    std::string commit = "source";
    // {"supported","enabled"} of the login item; empty: both false.
    std::function<nlohmann::json()> login_item_state;
};

// Process-wide state that survives library switches.
struct PendingUpdate {
    std::mutex m;
    std::optional<std::string> version;
};
struct RequestsState {
    std::mutex m;
    bool open = true;
    bool cleared = false;
    double local_at = 0.0;
};
PendingUpdate& pending_update_slot();
RequestsState& requests_state();

// The track JSON of the pages: id (number or text), artist, title, bpm (1 decimal, null when
// unknown or 0), camelot, genre (the detailed genre when set), plays, new.
nlohmann::json track_json(const library::EngineTrack& t);
// x rounded to `places` decimals the way the pages expect (correctly rounded, ties to even).
double round_to(double x, int places);

class Brain {
  public:
    explicit Brain(std::optional<std::string> db_path = std::nullopt,
                   std::string library_kind = "serato", BrainOptions options = {});
    ~Brain();
    Brain(const Brain&) = delete;
    Brain& operator=(const Brain&) = delete;

    // --- fixed after construction ---
    const std::string library_kind;
    // The library file or folder this Brain was built from: the kind's resolved path, absent
    // when the kind resolves to nothing (a library that arrives over the network).
    std::optional<std::string> db_path;
    std::vector<std::string> available_kinds;
    double started_at = 0.0;
    std::unique_ptr<library::BridgedLibrary> lib;
    std::unique_ptr<learn::Store> store;  // null when opening it failed
    std::string store_error;              // why opening it failed
    std::unique_ptr<suggest::Engine> engine;
    core::StopEvent stop_event;  // set once, when this Brain is replaced
    // What the cache folder held when the library was built from one that the hardware fills
    // (the kind's `signature`); absent for every other library.
    std::optional<std::string> library_signature;
    // What the pages show above everything else about this library (nothing found on this
    // computer, an empty library), or empty. Set by the service before the Brain is shared.
    std::string notice;

    // The poller of the network kinds, set by their watcher (guarded by _lock).
    std::shared_ptr<library::NowPlayingPoller> network_poller() const;
    void set_network_poller(std::shared_ptr<library::NowPlayingPoller> poller);

    core::Clock& clock() const { return _clock; }
    const Settings& settings() const { return *_settings; }
    const library::KindDescriptor& kind() const { return *_kind; }
    // What the kind's operations are handed: the chosen path, the folders, the kinds' settings,
    // this Brain's stop event and recent log.
    const library::KindContext& kind_context() const { return _kind_ctx; }
    // The resolved library path the kind's operations read (empty when there is none).
    const std::string& library_path() const { return _library_path; }

    // --- operations (any thread) ---
    void note(const std::string& message);
    // Whether the library was built from the cache at `path` and the cache still holds the same
    // (so a report of copied libraries needs no reload). Reads the cache; never under _lock.
    bool holds_cache(const std::string& path) const;
    std::vector<std::string> recent_log() const;

    // A key of the library's track map for an id from a request body (number or text), or
    // absent. A text of digits finds a numeric id.
    std::optional<TrackKey> local_id(const nlohmann::json& raw) const;
    std::optional<TrackKey> local_id(const std::optional<TrackKey>& raw) const;
    // The library track of a now-playing or history entry: portable track id, then match key.
    std::optional<TrackKey> resolve(const std::string& track_id,
                                    const std::string& match_key) const;
    std::optional<TrackKey> resolve(const library::PlayEntry& entry) const;
    std::optional<TrackKey> resolve(const library::HistoryEntry& entry) const;
    // The lookup maps (first track wins).
    std::optional<TrackKey> by_track_id(const std::string& track_id) const;
    std::optional<TrackKey> by_match_key(const std::string& match_key) const;
    // Adds the portable id and match key of a live track where they are not present yet.
    void add_lookup_keys(const library::EngineTrack& t);

    // The track change: marks the play, counts a taken suggestion, computes five suggestions.
    // A repeat of the current id changes nothing.
    void set_current(const TrackKey& track_id, const std::string& source,
                     const std::string& deck = {});
    void rescore();
    // "yes"/"no" set the verdict; anything else clears it. Unknown tracks are ignored. The
    // verdict applies to this session either way; when it could not be saved in the learning
    // store (no store, a read-only or full disk) the answer is the message saying so.
    std::optional<std::string> rate(const TrackKey& track_id, const std::string& verdict);
    // Absent arguments leave a control unchanged; `lean` may be any JSON value (the engine
    // coerces it).
    // The controls apply either way; the answer is the message when they could not be saved.
    std::optional<std::string> set_controls(std::optional<nlohmann::json> lean = std::nullopt,
                                            std::optional<bool> lift = std::nullopt,
                                            std::optional<std::string> crate = std::nullopt);
    // Starts the evening afresh; the night's set list that ended is kept in the home data
    // folder (night_record.h).
    void reset();
    // The night's record this Brain adds its track changes to: its own until the service hands
    // it the one that outlives library switches; null stops the recording (a replaced Brain).
    void use_night(std::shared_ptr<NightRecord> night);
    std::shared_ptr<NightRecord> night() const;

    // The current id, read without _lock.
    std::optional<TrackKey> current_id() const;
    bool current_from_suggestion() const;
    // A copy of the live state, taken under _lock.
    LiveState live() const;
    // Stores the watcher's up-to-date entry of the current track (nullptr: none).
    void set_live_entry(library::PlayEntryPtr entry);

    bool still_playing(const library::EngineTrack& t, std::optional<double> since) const;
    // Track JSON of the current track plus "deck", or absent when nothing is on air.
    std::optional<nlohmann::json> on_air() const;
    nlohmann::json status_summary() const;
    nlohmann::json snapshot() const;
    // The snapshot as JSON text with its version and entity tag, built once per change of the
    // state (and at least every STATE_TEXT_MAX_AGE_S, for changes that reach the views otherwise)
    // and shared by every request that reads it meanwhile.
    struct StateText {
        std::uint64_t version = 0;
        std::string body;
        std::string etag;
    };
    std::shared_ptr<const StateText> state_text() const;
    // The text `state_text` would give when it is built for the current version; null otherwise.
    // Never builds, and never waits for a build.
    std::shared_ptr<const StateText> built_state_text() const;
    // Grows with every change of what the pages show.
    std::uint64_t state_version() const { return _state_version.load(); }
    // Called with the new version after each change. Set before the Brain is shared; it runs
    // under the Brain's locks, so it must only hand the news on.
    void set_on_change(std::function<void(std::uint64_t)> fn);
    nlohmann::json diagnostics() const;
    // "yes", "no" or absent, from the copy of the engine's ratings.
    std::optional<std::string> rating_of(const TrackKey& id) const;

    // Process-wide properties reached through every Brain.
    std::optional<std::string> pending_update_version() const;
    void set_pending_update_version(std::optional<std::string> version);
    bool requests_open() const;
    void set_requests_open(bool open);

    // --- hosted links, plans and requests ---
    // The host link and the audience-request link; null until connected. Any thread.
    std::shared_ptr<hosted::HostClient> host_link() const;
    std::shared_ptr<hosted::Remote> remote_link() const;
    void set_remote(std::shared_ptr<hosted::Remote> remote);
    bool host_enabled() const;
    bool remote_enabled() const;
    // The waits between library-upload attempts (tests shorten them).
    std::vector<double> sync_retry_s{SYNC_RETRY_S.begin(), SYNC_RETRY_S.end()};
    std::filesystem::path outbox_path() const;
    // Makes the host link from HOST_URL and HOST_SECRET (none without a key), starts the library
    // upload on "tavelo-host-sync" when `sync`, and links the hosted request page.
    void connect_host(bool sync = true);
    void _sync_hosted_remote();
    // Uploads the library, retrying on sync_retry_s, until it succeeds, the Brain stops or the
    // host link is replaced; then sends what waited offline, the verdicts and stick history.
    void _sync_until_done(const std::shared_ptr<hosted::HostClient>& host);
    void _push_local_ratings(hosted::HostClient& host);
    void _push_stick_history(hosted::HostClient& host);
    // Hosted suggestions for a library track; absent without an enabled link, with a crate
    // filter, or without a usable answer. Call under _suggest_lock.
    std::optional<std::vector<suggest::Suggestion>> suggest_via_host(const TrackKey& track_id);
    // (plans, error text); (plan id) -> error text, empty on success; error text.
    std::pair<nlohmann::json, std::string> plan_list();
    std::string load_plan(const nlohmann::json& id);
    std::string replan();
    // The phone page's request list (newest first, at most MAX_REQUESTS).
    void add_requests(const std::vector<hosted::Request>& incoming);
    void keep_requests(const std::set<std::int64_t>& ids);
    // Removes a request and tells the page its fate ("played" or "dismissed") on the queue.
    void clear_request(std::int64_t id, const std::string& state);
    // Must be called with _lock held.
    std::optional<nlohmann::json> plan_state(const std::optional<TrackKey>& current) const;
    std::string host_sync_error() const;
    nlohmann::json requests() const;
    std::optional<nlohmann::json> active_plan() const;
    // Drops the active plan and deletes the plan file.
    void clear_plan();

  private:
    mutable std::mutex _lock;
    mutable std::mutex _suggest_lock;
    std::mutex _host_lock;

    void _build_library();
    void _build_lookup_maps();
    void _learn();
    std::vector<library::HistoryEntry> _history_entries() const;
    void _build_engine();
    void _restore_controls();
    void _set_current_locked(const TrackKey& id, const std::string& source,
                             const std::string& deck);
    std::vector<suggest::Suggestion> _compute_suggestions(const TrackKey& id);
    void _store_suggestions(const TrackKey& id, std::vector<suggest::Suggestion> list);
    // Copies the engine's played list and ratings into the views; call under _suggest_lock.
    void _refresh_engine_views();
    nlohmann::json _controls_json(const std::optional<TrackKey>& current) const;  // under _lock
    nlohmann::json _suggestion_json(const suggest::Suggestion& s) const;          // under _lock
    nlohmann::json _current_json(const std::optional<TrackKey>& current) const;
    std::size_t _library_track_count() const;
    void _set_current_id(std::optional<TrackKey> id);  // under _lock
    void _changed();

    std::atomic<std::uint64_t> _state_version{1};
    mutable std::mutex _state_text_lock;      // serialises building the text; taken before _lock
    mutable std::mutex _state_text_ptr_lock;  // leaf: guards the two below
    mutable std::shared_ptr<const StateText> _state_text;
    mutable std::chrono::steady_clock::time_point _state_text_at{};
    std::mutex _on_change_lock;  // leaf
    std::function<void(std::uint64_t)> _on_change;

    std::shared_ptr<const Settings> _owned_settings;
    const Settings* _settings;
    const library::KindDescriptor* _kind;
    KindList _kinds;
    library::KindContext _kind_ctx;
    std::string _library_path;
    core::Clock& _clock;
    std::optional<std::filesystem::path> _store_path;
    std::optional<std::uint64_t> _engine_seed;
    std::string _version;
    std::string _commit;
    std::function<nlohmann::json()> _login_item_state;
    std::shared_ptr<library::NowPlayingPoller> _network_poller;  // _lock
    std::shared_ptr<NightRecord> _night;                         // _lock

    mutable std::mutex _links_lock;  // a leaf lock around the two links
    std::shared_ptr<hosted::HostClient> _host;
    std::shared_ptr<hosted::Remote> _remote;
    std::mutex _synced_lock;
    std::optional<std::unordered_set<TrackKey>> _synced_ids;  // made on first use
    std::mutex _threads_lock;
    std::vector<std::thread> _threads;  // upload and session-reset threads, joined at the end

    LiveState _live;                                             // _lock
    std::deque<std::string> _recent_log;                         // _lock
    nlohmann::json _requests = nlohmann::json::array();          // _lock
    std::optional<nlohmann::json> _active_plan;                  // _lock
    std::string _host_sync_error;                                // _lock
    std::vector<TrackKey> _played_view;                          // _lock; engine's played list
    std::unordered_map<std::string, std::string> _ratings_view;  // _lock; engine's ratings

    mutable std::mutex _current_lock;
    std::optional<TrackKey> _current_id;  // _current_lock (and _lock for writes)

    mutable std::shared_mutex _maps_lock;
    // Keyed by the identities' binary form, as the library's tracks carry them.
    library::DigestMap<TrackKey> _by_track_id;
    library::DigestMap<TrackKey> _by_match_key;
};

}  // namespace tavelo::server
