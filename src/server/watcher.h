// The deck watcher: follows what the DJ is playing and tells the Brain.
//
// One watcher per Brain opens its kind's now-playing poller, asks it every POLL_SECONDS for a new
// play, maps each entry to a library track (or adds a live streaming track) and calls
// `set_current`. Kinds with a settle time (Serato, which records a track the moment it is loaded)
// hold an entry back until it is old enough and the other deck's track has finished.
//
// `Watcher::cycle` is one step of the loop and returns how long the loop waits on the Brain's stop
// event before the next step; `watch` is the thread body that runs it until the event is set.
// A Watcher is used from one thread only (it owns its poller and held-back entries); what it
// touches in the Brain goes through the Brain's own locks.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/now_playing.h"
#include "server/adoption.h"
#include "server/brain.h"

namespace tavelo::server {

// The waits (POLL_SECONDS, WATCHER_RETRY_S) are settings (settings.h); the settle time is the
// kind's (KindWatcher::settle_s).

using PollerPtr = std::unique_ptr<library::NowPlayingPoller>;

// The lookups a kind's resolver is handed, over the Brain's library and lookup maps.
library::TrackLookup track_lookup(const Brain& brain);
// The library track of an entry by the kind's resolver (by_history when it has none).
std::optional<TrackKey> resolve_entry(const Brain& brain, const library::PlayEntry& e);
// The kind's live lookup: the track it finds is inserted as a live track and its id returned.
// A failure is noted on the Brain ("live {kind} lookup failed: ...") and gives absent.
std::optional<TrackKey> live_lookup(Brain& brain, const library::PlayEntry& e);
// Adds a live track to the library's map and streaming list and to the Brain's lookup maps;
// returns its id. The engine is not rebuilt: the track can be current but is no candidate.
TrackKey insert_live_streaming_track(Brain& brain, library::TrackPtr track);

// A copy of the entry with its play length taken from the library track when the entry has a
// length field that is 0 and the track a known, non-zero duration; otherwise the entry itself.
library::PlayEntryPtr with_length(Brain& brain, const library::PlayEntryPtr& entry,
                                  const TrackKey& tid);

class Watcher {
  public:
    // Follows the Brain's kind, which must have a watcher (std::invalid_argument otherwise).
    // `opener` replaces the kind's `open` (tests hand in their own poller); empty: the kind's.
    explicit Watcher(Brain& brain, std::function<PollerPtr(Brain&)> opener = {});

    // One cycle of the loop; returns the seconds to wait on the stop event before the next.
    double cycle();

    // Called (on the watcher's thread) when the library file was replaced by another file (its
    // device or inode changed): once per new file. Unset: replacements are not looked for.
    // Libraries built from a cache of ours are left to their own hand-over.
    void on_replaced(std::function<void(Brain&)> reload);

    // A new track on one deck waits while the track applied from another deck is still live.
    bool busy_elsewhere(const std::string& deck);
    void apply(const TrackKey& tid, const library::PlayEntryPtr& entry);

    bool has_poller() const { return _poller != nullptr; }
    std::size_t pending_count() const { return _pending.size(); }
    const std::string& last_problem() const { return _last_problem; }

  private:
    struct Pending {
        TrackKey tid;
        library::PlayEntryPtr entry;
        double first_seen = 0.0;
    };
    struct Playing {
        TrackKey tid;
        library::PlayEntryPtr entry;
    };

    bool _ensure_poller();
    void _poll_once();
    void _update_live_entry();
    void _take(const library::PlayEntryPtr& entry);
    void _drop_ended();
    void _apply_settled();
    void _report(const std::string& problem);
    void _check_replaced();

    std::string _deck_of(const library::PlayEntry& e) const;

    Brain& _brain;
    const std::string _kind;
    const library::KindWatcher& _row;
    std::function<PollerPtr(Brain&)> _open;
    double _settle_s = 0.0;
    std::shared_ptr<library::NowPlayingPoller> _poller;
    std::string _last_problem;
    std::map<std::string, Pending> _pending;  // deck -> held-back entry
    std::optional<Playing> _playing;
    // The library file's device and inode when the Brain was built, and the last replacement
    // a reload was asked for.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> _file, _replaced_by;
    std::function<void(Brain&)> _reload;
};

// The watcher thread body: runs cycles until the Brain's stop event is set. The shared pointer
// keeps the Brain alive for as long as its watcher runs. Only for kinds with a watcher. The
// poller of a network kind is opened with the service's links and hand-over callbacks.
void watch(std::shared_ptr<Brain> brain, NetworkHandover handover = {});

}  // namespace tavelo::server
