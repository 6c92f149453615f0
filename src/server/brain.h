// The live session of one loaded library: the Brain.
//
// A Brain owns the library, the track lookup, the learning store and the suggestion engine, and
// wires the two parts that do the evening's work: the live session (LiveSession: the current
// track, suggestions, verdicts, controls, the recent log and the phone-page views) and the hosted
// links (HostedLinks: host and request clients, uploads, plans, requests). Its own operations
// hand each call to the part that does it, or run a step in each (a verdict is saved, given to
// the engine and sent to the host).
//
// Threads: every public operation may be called from any thread (the watcher, HTTP threads, the
// tray refresher). The Brain itself holds no lock: what it owns is fixed after construction,
// apart from the parts' state, which each part guards (their headers give the locks and their
// order: the session's _suggest_lock, then its _lock, then the hosted links' _lock). The
// library's track map guards itself (BridgedLibrary).
//
// Construction throws whatever the library build throws (library::NotFound when there is no
// library), std::invalid_argument for a kind that is not registered; every failure of the
// learning step is absorbed and noted. The Brain's kind comes from the kind registry: its
// descriptor builds the library, reads the history and follows the decks.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/stop_event.h"
#include "core/version.h"
#include "learn/store.h"
#include "library/bridge_common.h"
#include "library/kind.h"
#include "library/now_playing.h"
#include "library/track_key.h"
#include "server/hosted_links.h"
#include "server/live_session.h"
#include "server/process_state.h"
#include "server/settings.h"
#include "server/track_lookup.h"
#include "suggest/engine.h"
#include "suggest/pair_scores.h"

namespace tavelo::server {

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

class Brain {
  public:
    explicit Brain(std::optional<std::string> db_path = std::nullopt,
                   std::string library_kind = "serato", BrainOptions options = {});
    ~Brain();
    Brain(const Brain&) = delete;
    Brain& operator=(const Brain&) = delete;

    // --- fixed after construction ---
    const std::string& library_kind() const { return _library_kind; }
    // The library file or folder this Brain was built from: the kind's resolved path, absent
    // when the kind resolves to nothing (a library that arrives over the network).
    const std::optional<std::string>& db_path() const { return _db_path; }
    const std::vector<std::string>& available_kinds() const { return _available_kinds; }
    double started_at() const { return _started_at; }
    library::BridgedLibrary& lib() const { return *_lib; }
    // Null when opening it failed; store_error() says why.
    learn::Store* store() const { return _store.get(); }
    const std::string& store_error() const { return _store_error; }
    // Tests: the Brain carries on as if opening the store had failed.
    void drop_store_for_test() { _store.reset(); }
    // The engine, for reading what is built once (crates, trust) and for tests; every change
    // goes through the Brain's operations, which take the session's _suggest_lock.
    suggest::Engine& engine() const { return *_engine; }
    // Set once, when this Brain is replaced; every thread that serves this Brain waits on it.
    core::StopEvent& stop_event() const { return _stop_event; }
    // What the cache folder held when the library was built from one that the hardware fills
    // (the kind's `signature`); absent for every other library.
    const std::optional<std::string>& library_signature() const { return _library_signature; }
    // What the pages show above everything else about this library (nothing found on this
    // computer, an empty library), or empty. Set by the service before the Brain is shared.
    std::string notice() const;
    void set_notice(std::string notice);

    // The poller of the network kinds, set by their watcher.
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
    // (so a report of copied libraries needs no reload). Reads the cache; holds no lock.
    bool holds_cache(const std::string& path) const;
    std::vector<std::string> recent_log() const;

    // The track resolver (TrackLookup).
    std::optional<TrackKey> local_id(const nlohmann::json& raw) const;
    std::optional<TrackKey> local_id(const std::optional<TrackKey>& raw) const;
    std::optional<TrackKey> resolve(const std::string& track_id,
                                    const std::string& match_key) const;
    std::optional<TrackKey> resolve(const library::PlayEntry& entry) const;
    std::optional<TrackKey> resolve(const library::HistoryEntry& entry) const;
    std::optional<TrackKey> by_track_id(const std::string& track_id) const;
    std::optional<TrackKey> by_match_key(const std::string& match_key) const;
    void add_lookup_keys(const library::EngineTrack& t);

    // The track change: marks the play, counts a taken suggestion, computes five suggestions.
    // A repeat of the current id changes nothing.
    void set_current(const TrackKey& track_id, const std::string& source,
                     const std::string& deck = {});
    void rescore();
    // "yes"/"no" set the verdict; anything else clears it. Unknown tracks are ignored. The
    // verdict applies to this session either way; when it could not be saved in the learning
    // store (no store, a read-only or full disk) the answer is a failure saying so.
    core::Status rate(const TrackKey& track_id, const std::string& verdict);
    // Absent arguments leave a control unchanged; `lean` may be any JSON value (the engine
    // coerces it).
    // The controls apply either way; the answer is a failure when they could not be saved.
    core::Status set_controls(std::optional<nlohmann::json> lean = std::nullopt,
                              std::optional<bool> lift = std::nullopt,
                              std::optional<std::string> crate = std::nullopt);
    // Starts the evening afresh; the night's set list that ended is kept in the home data
    // folder (night_record.h).
    void reset();
    // The night's record this Brain adds its track changes to: its own until the service hands
    // it the one that outlives library switches; null stops the recording (a replaced Brain).
    void use_night(std::shared_ptr<NightRecord> night);
    std::shared_ptr<NightRecord> night() const;

    // The current id, read without the session's _lock.
    std::optional<TrackKey> current_id() const;
    bool current_from_suggestion() const;
    // A copy of the live state.
    LiveState live() const;
    // Stores the watcher's up-to-date entry of the current track (nullptr: none).
    void set_live_entry(library::PlayEntryPtr entry);

    bool still_playing(const library::EngineTrack& t, std::optional<double> since) const;
    // Track JSON of the current track plus "deck", or absent when nothing is on air.
    std::optional<nlohmann::json> on_air() const;
    nlohmann::json status_summary() const;
    nlohmann::json snapshot() const;
    // The snapshot as JSON text, shared between requests (LiveSession::state_text).
    using StateText = server::StateText;
    std::shared_ptr<const StateText> state_text(bool fresh = false) const;
    std::shared_ptr<const StateText> built_state_text() const;
    // Grows with every change of what the pages show (LiveSession::state_version).
    std::uint64_t state_version() const;
    // Grows with every change of the live session, also those the pages do not see.
    std::uint64_t change_serial() const;
    // Called with the new version each time a different state text is published, and after each
    // change that may lead to one (LiveSession::set_on_change, set_on_touch). Set before the
    // Brain is shared; they run under the session's locks, so they must only hand the news on.
    void set_on_change(std::function<void(std::uint64_t)> fn);
    void set_on_touch(std::function<void()> fn);
    nlohmann::json diagnostics() const;
    // "yes", "no" or absent, from the copy of the engine's ratings.
    std::optional<std::string> rating_of(const TrackKey& id) const;

    // Process-wide properties reached through every Brain.
    std::optional<std::string> pending_update_version() const;
    void set_pending_update_version(std::optional<std::string> version);
    bool requests_open() const;
    void set_requests_open(bool open);

    // --- hosted links, plans and requests (HostedLinks) ---
    std::shared_ptr<hosted::HostClient> host_link() const;
    std::shared_ptr<hosted::Remote> remote_link() const;
    void set_remote(std::shared_ptr<hosted::Remote> remote);
    bool host_enabled() const;
    bool remote_enabled() const;
    // The waits between library-upload attempts (tests shorten them).
    void set_sync_retry_s(std::vector<double> waits);
    std::filesystem::path outbox_path() const;
    void connect_host(bool sync = true);
    core::Result<nlohmann::json> plan_list();
    core::Status load_plan(const nlohmann::json& id);
    core::Status replan();
    void add_requests(const std::vector<hosted::Request>& incoming);
    void keep_requests(const std::set<std::int64_t>& ids);
    void clear_request(std::int64_t id, const std::string& state);
    std::string host_sync_error() const;
    nlohmann::json requests() const;
    std::optional<nlohmann::json> active_plan() const;
    void clear_plan();

  private:
    void _build_library();
    void _learn();
    std::vector<library::HistoryEntry> _history_entries() const;
    void _build_engine();
    void _restore_controls();

    const std::string _library_kind;
    std::optional<std::string> _db_path;
    std::vector<std::string> _available_kinds;
    double _started_at = 0.0;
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
    mutable core::StopEvent _stop_event;
    std::optional<std::string> _library_signature;

    // Made first: the library build and the learning step already note lines in its log.
    // Declared before what it points to, so the parts that use it are destroyed first.
    std::unique_ptr<LiveSession> _session;
    std::unique_ptr<library::BridgedLibrary> _lib;
    std::unique_ptr<TrackLookup> _lookup;
    std::unique_ptr<learn::Store> _store;
    std::string _store_error;
    std::unique_ptr<suggest::Engine> _engine;
    // Destroyed first: its upload and reset threads use everything above.
    std::unique_ptr<HostedLinks> _hosted;
};

}  // namespace tavelo::server
