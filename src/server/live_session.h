// The live session of a Brain: the track playing now, where it came from and since when, the
// five suggestions that go with it, the DJ's verdicts and controls, the recent log, and the views
// the pages read (`snapshot` for the phone page, with its shared JSON text, and `on_air`).
//
// The session runs the suggestion engine; the Brain owns the engine, the library and the track
// lookup and hands them over once (attach) before the Brain is shared. The hosted links
// (HostedLinks) are asked first for suggestions and give the views their requests and plan.
//
// Threads: every public operation may be called from any thread. Locks, in the order they may be
// taken (a lock may be held while a later one is taken, never the reverse):
//   _state_text_lock  serialises composing and publishing the state text (it builds a snapshot).
//   _suggest_lock     every call that runs or changes the engine: rounds (local or hosted, so it
//                     is held over the host's suggestion call), play marks, verdicts, controls,
//                     reset, request scoring.
//   _lock             the live state, the recent log, the copies of the engine's played list and
//                     ratings, the network poller, the notice, the night record (whose own lock is
//                     a leaf taken inside it); short in-memory work only, never a disk or network
//                     call. While it is held the snapshot takes HostedLinks' lock.
//   _current_lock, _state_text_ptr_lock, _on_change_lock  leaves.
// The engine has no lock of its own. Its played list and ratings are written only under
// _suggest_lock; the views never read them from the engine but from copies (`_played_view`,
// `_ratings_view`) replaced under _lock right after each such write. The engine's crate index and
// trust table are built once, so the views read them without _suggest_lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "library/bridge_common.h"
#include "library/now_playing.h"
#include "library/track_key.h"
#include "server/night_record.h"
#include "server/settings.h"
#include "suggest/engine.h"
#include "suggest/pair_scores.h"

namespace tavelo::server {

using library::TrackKey;

class HostedLinks;
class TrackLookup;

inline constexpr double ON_AIR_GRACE_S = 20.0;
inline constexpr double ON_AIR_UNKNOWN_DURATION_S = 1200.0;
inline constexpr std::size_t RECENT_LOG_LINES = 50;
inline constexpr int SUGGESTION_COUNT = 5;
inline constexpr int STATE_TEXT_MAX_AGE_S = 2;
inline constexpr std::size_t CONTROL_CRATES = 12;
inline constexpr double FULL_TRUST = 0.9;

// The DJ's controls: lean -2..2, lift, crate filter (empty: none).
struct Controls {
    int lean = 0;
    bool lift = false;
    std::string crate;
};

// The current-track state. `live_entry` is kept only by watchers that feed the overlay.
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

// The snapshot as JSON text with its version and entity tag. The version grows only when what
// the pages show differs from the text published before (the snapshot's text or the on-air
// track), so an event always announces something new.
struct StateText {
    std::uint64_t version = 0;
    std::string body;
    std::string etag;
};

// The track JSON of the pages: id (number or text), artist, title, bpm (1 decimal, null when
// unknown or 0), camelot, genre (the detailed genre when set), plays, new.
nlohmann::json track_json(const library::EngineTrack& t);
// x rounded to `places` decimals the way the pages expect (correctly rounded, ties to even).
double round_to(double x, int places);

class LiveSession {
  public:
    LiveSession(const Settings& settings, core::Clock& clock, std::string library_kind);
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Wires the parts that exist once the library is loaded; called once, before the session
    // is shared. Until then only note() and recent_log() may be called.
    void attach(library::BridgedLibrary& lib, const TrackLookup& lookup, suggest::Engine& engine,
                HostedLinks& hosted);
    // Gives the engine the saved lean and lift (the crate filter is never restored).
    void restore_controls(const nlohmann::json& lean, bool lift);

    void note(const std::string& message);
    std::vector<std::string> recent_log() const;

    // The track change: marks the play, counts a taken suggestion, computes five suggestions.
    // A repeat of the current id changes nothing.
    void set_current(const TrackKey& track_id, const std::string& source, const std::string& deck);
    void rescore();
    // Gives the engine the verdict ("yes"/"no") or clears it (empty); the caller rescores.
    void set_verdict(const TrackKey& track_id, const std::string& verdict);
    // Absent arguments leave a control unchanged; the engine clamps lean. The controls as they
    // now are.
    Controls set_controls(const std::optional<nlohmann::json>& lean, std::optional<bool> lift,
                          const std::optional<std::string>& crate);
    // Starts the evening afresh; answers the night's list that ended (empty without a record).
    NightCopy reset();
    // The night's record the track changes are added to: the session's own until the service
    // hands it the one that outlives library switches; null stops the recording.
    void use_night(std::shared_ptr<NightRecord> night);
    std::shared_ptr<NightRecord> night() const;
    // What the pages show above everything else about this library, or empty.
    std::string notice() const;
    void set_notice(std::string notice);
    // The engine's fit of each track after the current one ("fit" rounded to 3 decimals and
    // "why"; null tracks and no current track give a null fit and an empty why).
    std::vector<std::pair<nlohmann::json, std::string>> fits(
        const std::vector<library::TrackPtr>& tracks);

    std::optional<TrackKey> current_id() const;  // read without _lock
    bool current_from_suggestion() const;
    LiveState live() const;  // a copy
    Controls controls() const;
    void set_live_entry(library::PlayEntryPtr entry);
    std::shared_ptr<library::NowPlayingPoller> network_poller() const;
    void set_network_poller(std::shared_ptr<library::NowPlayingPoller> poller);
    // Copies of the engine's played list (in playing order) and ratings (local id as text).
    std::vector<TrackKey> played() const;
    std::unordered_map<std::string, std::string> ratings() const;
    std::optional<std::string> rating_of(const TrackKey& id) const;

    bool still_playing(const library::EngineTrack& t, std::optional<double> since) const;
    // Track JSON of the current track plus "deck", or absent when nothing is on air.
    std::optional<nlohmann::json> on_air() const;
    nlohmann::json snapshot() const;
    // The snapshot's text, composed once per change of the state (and at least every
    // STATE_TEXT_MAX_AGE_S, for changes that reach the views otherwise) and shared by every
    // request that reads it meanwhile; `fresh` composes it now whatever was composed before.
    // A composed text that differs from the published one (or an on-air track that does) is
    // published: it gets the next version and the on-change callback is called with it.
    std::shared_ptr<const StateText> state_text(bool fresh = false) const;
    // The text `state_text` would give without composing; null when a change came since (or it
    // is too old). Never composes, and never waits for a composition.
    std::shared_ptr<const StateText> built_state_text() const;
    // The version of what the pages show now (composes the text when a change came since).
    std::uint64_t state_version() const { return state_text()->version; }
    // Grows with every change of the session, whether or not the pages see it.
    std::uint64_t change_serial() const { return _change_serial.load(); }
    // Called with the new version each time a different text is published. Set before the Brain
    // is shared; it runs under the session's state-text lock, so it must only hand the news on.
    void set_on_change(std::function<void(std::uint64_t)> fn);
    // Called after each change, before the text is composed: whoever listens has the text
    // composed soon (state_text), which publishes it when it differs. Runs under the session's
    // locks, so it must only hand the news on.
    void set_on_touch(std::function<void()> fn);
    // Counts a change that may alter what the pages show.
    void changed();

  private:
    // The engine for what changes it or draws from its generator.
    suggest::Engine& _engine_locked() REQUIRES(_suggest_lock) { return *_engine; }
    // The parts of the engine that are built once (crate index, trust table, curated crates).
    const suggest::Engine& _engine_fixed() const NO_THREAD_SAFETY_ANALYSIS { return *_engine; }
    std::vector<suggest::Suggestion> _compute_suggestions(const TrackKey& id)
        REQUIRES(_suggest_lock);
    void _store_suggestions(const TrackKey& id, std::vector<suggest::Suggestion> list)
        EXCLUDES(_lock);
    // Copies the engine's played list (and its ratings too when `ratings`) into the views.
    void _refresh_engine_views(bool ratings) REQUIRES(_suggest_lock) EXCLUDES(_lock);
    void _copy_played() REQUIRES(_suggest_lock, _lock);
    void _set_current_id(std::optional<TrackKey> id) REQUIRES(_lock);
    nlohmann::json _controls_json(const std::optional<TrackKey>& current) const REQUIRES(_lock);
    nlohmann::json _suggestion_json(const suggest::Suggestion& s) const REQUIRES(_lock);
    nlohmann::json _current_json(const std::optional<TrackKey>& current) const;

    const Settings& _settings;
    core::Clock& _clock;
    const std::string _library_kind;
    // Set once by attach, before the session is shared.
    library::BridgedLibrary* _lib = nullptr;
    const TrackLookup* _lookup = nullptr;
    HostedLinks* _hosted = nullptr;
    suggest::Engine* _engine PT_GUARDED_BY(_suggest_lock) = nullptr;

    mutable core::Mutex _state_text_lock ACQUIRED_BEFORE(_suggest_lock);
    mutable core::Mutex _suggest_lock ACQUIRED_BEFORE(_lock);
    mutable core::Mutex _lock;
    LiveState _live GUARDED_BY(_lock);
    std::deque<std::string> _recent_log GUARDED_BY(_lock);
    std::vector<TrackKey> _played_view GUARDED_BY(_lock);
    std::unordered_set<TrackKey> _played_distinct GUARDED_BY(_lock);  // of _played_view
    std::unordered_map<std::string, std::string> _ratings_view GUARDED_BY(_lock);
    std::shared_ptr<library::NowPlayingPoller> _network_poller GUARDED_BY(_lock);
    std::shared_ptr<NightRecord> _night GUARDED_BY(_lock);
    std::string _notice GUARDED_BY(_lock);

    mutable core::Mutex _current_lock ACQUIRED_AFTER(_lock);  // leaf
    // A copy of _live.current_id the watcher reads without _lock; written with _lock held too.
    std::optional<TrackKey> _current_id GUARDED_BY(_current_lock);

    std::atomic<std::uint64_t> _change_serial{1};
    // The on-air track's JSON text published with the state text (compared, never served).
    mutable std::string _published_on_air GUARDED_BY(_state_text_lock);
    mutable core::Mutex _state_text_ptr_lock;  // leaf
    mutable std::shared_ptr<const StateText> _state_text GUARDED_BY(_state_text_ptr_lock);
    // The change serial the published text was composed at, and when.
    mutable std::uint64_t _state_text_serial GUARDED_BY(_state_text_ptr_lock) = 0;
    mutable std::chrono::steady_clock::time_point _state_text_at GUARDED_BY(_state_text_ptr_lock){};
    mutable core::Mutex _on_change_lock;  // leaf
    std::function<void(std::uint64_t)> _on_change GUARDED_BY(_on_change_lock);
    std::function<void()> _on_touch GUARDED_BY(_on_change_lock);
};

}  // namespace tavelo::server
