/*
 * Polls a kind's now-playing poller, matches each entry to a library track and makes that track
 * the Brain's current one. `watch` loops over `cycle`, where an entry passes from `_poll_once` to
 * `_take`, which either applies it at once or holds it per deck in `_pending` until
 * `_apply_settled` lets it through. `apply` records the result in `_playing`, which later cycles
 * read to refresh the live entry and to judge whether another deck must wait. Failures inside the
 * polling steps become notes on the Brain, and the loop goes on.
 */
#include "server/watcher.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/log.h"
#include "hosted/hostclient.h"

namespace tavelo::server {
namespace {

using core::log_line;
using library::PlayEntry;
using library::PlayEntryPtr;

// The failure's class name without its namespaces ("SqliteError"), as the console shows it.
std::string _type_name(const std::exception& e) {
    int status = 0;
    // The demangled name is a malloc'd buffer, so it is copied into `name` before `free`. When
    // demangling fails the raw type name is used, and freeing null does nothing.
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Every kind's not-found failure is (or derives from) the common one.
bool _is_not_found(const std::exception& e) {
    return dynamic_cast<const library::NotFound*>(&e) != nullptr;
}

// The device and inode of the file or folder at `path`; absent when there is none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> _file_id(const std::string& path) {
    struct stat sb {};
    if (path.empty() || ::stat(path.c_str(), &sb) != 0) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino)};
}

}  // namespace

// --- resolution and live tracks ---

library::TrackLookup track_lookup(const Brain& brain) {
    // Each function holds the Brain by reference, so the returned lookup must not outlive it.
    library::TrackLookup l;
    l.has = [&brain](const TrackKey& id) { return brain.lib().find(id) != nullptr; };
    l.by_track_id = [&brain](const std::string& tid) { return brain.by_track_id(tid); };
    l.by_match_key = [&brain](const std::string& mk) { return brain.by_match_key(mk); };
    l.by_history = [&brain](const PlayEntry& e) { return brain.resolve(e); };
    return l;
}

std::optional<TrackKey> resolve_entry(const Brain& brain, const PlayEntry& e) {
    return library::resolve_entry(brain.kind(), track_lookup(brain), e);
}

std::optional<TrackKey> live_lookup(Brain& brain, const PlayEntry& e) {
    try {
        if (auto track =
                library::live_lookup(brain.kind(), brain.kind_context(), brain.library_path(), e))
            return insert_live_streaming_track(brain, std::move(track));
    } catch (const std::exception& ex) {
        brain.note("live " + brain.library_kind() + " lookup failed: " + ex.what());
    }
    return std::nullopt;
}

TrackKey insert_live_streaming_track(Brain& brain, library::TrackPtr track) {
    // The library takes the track first: `add_lookup_keys` stores a bare pointer, which must point
    // to a track the library holds.
    brain.lib().add_streaming(track);
    brain.add_lookup_keys(*track);
    return track->id;
}

PlayEntryPtr with_length(Brain& brain, const PlayEntryPtr& entry, const TrackKey& tid) {
    if (!entry) return entry;
    const auto length = entry->length_sec();
    // An absent length means the entry has no such field, and a non-zero one is already known;
    // both stay as they are. A length of 0 with a track of 215 s gives a copy with 215.
    if (!length || *length != 0) return entry;
    const auto track = brain.lib().find(tid);
    if (!track || !track->duration_s || *track->duration_s <= 0) return entry;
    auto copy = entry->with_length_sec(*track->duration_s);
    return copy ? copy : entry;
}

// --- the watcher ---

Watcher::Watcher(Brain& brain, std::function<PollerPtr(Brain&)> opener)
    : _brain(brain),
      _kind(brain.library_kind()),
      _row(library::watcher_of(brain.kind())),
      _open(std::move(opener)) {
    if (!_open) {
        _open = [](Brain& b) -> PollerPtr {
            return library::open_poller(b.kind(), b.kind_context(), b.library_path());
        };
    }
    _settle_s = library::settle_s(brain.kind(), brain.kind_context());
    // With a library signature `_file` stays absent, which turns `_check_replaced` off for this
    // Brain.
    if (!brain.library_signature()) _file = _file_id(brain.library_path());
}

void Watcher::on_replaced(std::function<void(Brain&)> reload) { _reload = std::move(reload); }

// A library file that another file took the place of (a copy moved over it) holds other tracks:
// the history follows the new file, so the library must too, or its plays cannot be matched.
void Watcher::_check_replaced() {
    if (!_reload || !_file) return;
    const auto now = _file_id(_brain.library_path());
    // A missing file, as in the middle of a replacement, is left for a later cycle. `_file` keeps
    // the first identity, so a change from A to B and then to C asks for a reload twice, but
    // staying on B asks only once.
    if (!now || *now == *_file || now == _replaced_by) return;
    // Marked before the reload is asked for, so a reload that throws is not repeated every cycle
    // for the same file.
    _replaced_by = now;
    log_line("  " + _kind + ": the library file was replaced - reading the library again");
    _brain.note(_kind + ": reading the library again");
    _reload(_brain);
}

std::string Watcher::_deck_of(const PlayEntry& e) const {
    return library::deck_of(_brain.kind(), e);
}

void Watcher::_report(const std::string& problem) {
    // A failure that recurs every cycle is logged and noted once, until another problem replaces
    // it or a success clears it.
    if (problem == _last_problem) return;
    _last_problem = problem;
    log_line("  " + problem);
    _brain.note(problem);
}

bool Watcher::_ensure_poller() {
    if (_poller) return true;
    try {
        _poller = _open(_brain);
        // The network kinds' pollers tell the status view which units are connected.
        if (_brain.kind().uses_network) _brain.set_network_poller(_poller);
        _last_problem.clear();
        return true;
    } catch (const std::exception& e) {
        if (_is_not_found(e))
            _report(_kind + ": library not found (" + e.what() + ") - will keep looking");
        else
            _report(_kind + ": couldn't open (" + _type_name(e) + ": " + e.what() +
                    ") - will retry");
    }
    return false;
}

double Watcher::cycle() {
    const auto& s = _brain.settings();
    _check_replaced();
    if (!_ensure_poller()) return s.WATCHER_RETRY_S;
    try {
        // The order matters: new entries are taken in first, then ended ones are dropped before
        // the settled ones are applied, so a track that ended while it waited does not become
        // current.
        if (_row.feeds_overlay) _update_live_entry();
        _poll_once();
        if (_poller->offers_ended()) _drop_ended();
        _apply_settled();
        // Said once when it went wrong, so say once that it is over; the same failure coming
        // back later is news again.
        if (!_last_problem.empty()) {
            _last_problem.clear();
            log_line("  " + _kind + ": following the decks again");
            _brain.note(_kind + ": following the decks again");
        }
    } catch (const std::exception& e) {
        if (_is_not_found(e)) {
            _report(_kind + ": " + e.what() + " - reopening");
            // Without a poller the next cycle opens a new one. `_pending` and `_playing` are kept,
            // so waits already running go on. Other failures keep the poller and the normal
            // polling pace.
            _poller.reset();
            return s.WATCHER_RETRY_S;
        }
        _report(std::string("watcher hiccup: ") + e.what());
    }
    return s.POLL_SECONDS;
}

// Every cycle, so a manual pick (which changes the current track) clears it within one cycle.
void Watcher::_update_live_entry() {
    PlayEntryPtr live;
    if (_playing && _brain.current_id() == _playing->tid)
        live = with_length(_brain, _poller->fresh(_playing->entry), _playing->tid);
    // Also reached with null, which replaces the entry set by an earlier cycle.
    _brain.set_live_entry(std::move(live));
}

void Watcher::_poll_once() {
    PlayEntryPtr entry = _poller->poll();
    if (entry) _take(entry);
}

void Watcher::_take(const PlayEntryPtr& entry) {
    auto tid = resolve_entry(_brain, *entry);
    // Tried only after the kind's resolver finds nothing, since a hit adds a track to the library.
    if (!tid) tid = live_lookup(_brain, *entry);
    if (!tid) {
        log_line("  (couldn't match: " + entry->display() + ")");
        _brain.note("couldn't match: " + entry->display());
        return;
    }
    if (_settle_s <= 0.0) {
        apply(*tid, entry);
        return;
    }
    const std::string deck = _deck_of(*entry);
    // The deck is back on the current track, so whatever it had waiting is obsolete. `_playing` is
    // left alone.
    if (_brain.current_id() == tid) {
        _pending.erase(deck);
        return;
    }
    auto it = _pending.find(deck);
    const double now = _brain.clock().now();
    // A different track on the deck starts a new wait. With a settle time of 10 s, B loaded at 100
    // and C at 106, C is due at 116, and loading C again at 112 does not move that.
    if (it == _pending.end() || it->second.tid != *tid) {
        _pending[deck] = Pending{*tid, entry, now};
    } else {
        // The same track loaded again: its wait keeps running, the newer entry is followed.
        it->second.entry = entry;
    }
}

void Watcher::_drop_ended() {
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (_poller->ended(*it->second.entry))
            it = _pending.erase(it);
        else
            ++it;
    }
}

// Oldest first; a deck that goes through makes the later ones wait for its track.
void Watcher::_apply_settled() {
    // The order is a separate copy because the loop erases from `_pending`. Equal times are sorted
    // by deck name.
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [deck, p] : _pending) order.emplace_back(p.first_seen, deck);
    std::sort(order.begin(), order.end());
    const double now = _brain.clock().now();
    for (const auto& [first_seen, deck] : order) {
        // A held-back deck keeps its `first_seen` and is looked at again next cycle. With a settle
        // time of 10 s, decks seen at 100 and 103 are both old enough at 115; the first is
        // applied, and the second then waits while that track is live.
        if (now - first_seen < _settle_s || busy_elsewhere(deck)) continue;
        // Moved out before the erase, since `apply` still needs the track id and entry.
        Pending p = std::move(_pending.at(deck));
        _pending.erase(deck);
        apply(p.tid, p.entry);
    }
}

bool Watcher::busy_elsewhere(const std::string& deck) {
    if (!_playing) return false;
    // Once something else has changed the current track, the last applied one holds nobody back.
    // Nor does a track on the same deck, which the new one replaces, or one whose liveness is
    // unknown.
    if (_brain.current_id() != _playing->tid) return false;
    if (_deck_of(*_playing->entry) == deck) return false;
    if (_poller && _poller->offers_ended() && _poller->ended(*_playing->entry)) return false;
    return _playing->entry->is_live(_brain.clock().now()).value_or(false);
}

void Watcher::apply(const TrackKey& tid, const PlayEntryPtr& entry) {
    // Set before the host is told, because `current_from_suggestion` is read afterwards.
    // `_playing` must carry the same id, or `busy_elsewhere` and `_update_live_entry` would ignore
    // it.
    _brain.set_current(tid, _kind, _deck_of(*entry));
    _playing = Playing{tid, with_length(_brain, entry, tid)};
    log_line(library::watcher_line(_brain.kind(), *entry));
    auto host = _brain.host_link();
    if (!host || !host->enabled()) return;
    if (auto t = _brain.lib().find(tid))
        host->note_track_change(t->track_id(), _brain.current_from_suggestion(), t->artist,
                                t->title, t->genre, t->bpm, t->camelot);
}

void watch(std::shared_ptr<Brain> brain, NetworkHandover handover) {
    std::function<PollerPtr(Brain&)> opener;
    if (brain->kind().uses_network) {
        opener = [weak = std::weak_ptr<Brain>(brain), handover](Brain& b) -> PollerPtr {
            // `with_handover` needs a shared pointer, which the `Brain&` argument cannot give; if
            // the Brain can no longer be locked, the plain kind context is used.
            auto self = weak.lock();
            return library::open_poller(b.kind(),
                                        self ? with_handover(self, handover) : b.kind_context(),
                                        b.library_path());
        };
    }
    Watcher w(*brain, std::move(opener));
    if (handover.adopter)
        w.on_replaced([adopter = handover.adopter, weak = std::weak_ptr<Brain>(brain)](Brain&) {
            if (auto self = weak.lock()) adopter->reload_replaced(self);
        });
    while (!brain->stop_event().is_set()) {
        // Preset so that a cycle that throws is still followed by a normal wait instead of an
        // immediate retry.
        double wait = brain->settings().POLL_SECONDS;
        try {
            wait = w.cycle();
        } catch (...) {
            // cycle() reports its own failures; whatever escapes must still not end the thread.
        }
        if (brain->stop_event().wait_for(wait)) break;
    }
}

}  // namespace tavelo::server
