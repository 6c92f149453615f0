// The live session's changes: the recent log, the track change, the suggestion rounds, verdicts,
// controls and reset. The views are in live_session_views.cpp.
#include "server/live_session.h"

#include <ctime>

#include "core/log.h"
#include "server/hosted_links.h"

namespace tavelo::server {

using core::log_line;
using Json = nlohmann::json;

// The settings and the clock are kept by reference, so both must outlive the session. The library,
// lookup, hosted links and engine pointers stay null until `attach`.
LiveSession::LiveSession(const Settings& settings, core::Clock& clock, std::string library_kind)
    : _settings(settings), _clock(clock), _library_kind(std::move(library_kind)) {}

// Only addresses are stored: the caller keeps ownership, and the four objects must live as long as
// the session uses them.
void LiveSession::attach(library::BridgedLibrary& lib, const TrackLookup& lookup,
                         suggest::Engine& engine, HostedLinks& hosted) {
    _lib = &lib;
    _lookup = &lookup;
    _hosted = &hosted;
    core::MutexLock s(_suggest_lock);
    _engine = &engine;
    // With true the ratings are copied too, so the views start from what the engine already holds
    // instead of from empty.
    _refresh_engine_views(true);
}

void LiveSession::restore_controls(const Json& lean, bool lift) {
    core::MutexLock s(_suggest_lock);
    auto& engine = _engine_locked();
    engine.set_controls(lean, lift);
    core::MutexLock g(_lock);
    // Read back from the engine rather than taken from the arguments, because the engine clamps
    // lean; the pages then show what the rounds really use.
    _live.controls = Controls{engine.lean(), engine.lift(), {}};
    changed();
}

void LiveSession::note(const std::string& message) {
    const auto t = static_cast<std::time_t>(_clock.now());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    core::MutexLock g(_lock);
    // The newest line goes in last and the oldest is dropped from the front: with 50 lines kept,
    // the 51st pushes out the first.
    _recent_log.push_back(std::string(stamp) + "  " + message);
    while (_recent_log.size() > RECENT_LOG_LINES) _recent_log.pop_front();
    changed();
}

std::vector<std::string> LiveSession::recent_log() const {
    core::MutexLock g(_lock);
    return {_recent_log.begin(), _recent_log.end()};
}

std::optional<TrackKey> LiveSession::current_id() const {
    core::MutexLock g(_current_lock);
    return _current_id;
}

void LiveSession::_set_current_id(std::optional<TrackKey> id) {
    // Copied here and moved only into the second place below; moving first would leave nothing to
    // copy. The caller's _lock keeps two writers from leaving the two ids different.
    _live.current_id = id;
    {
        core::MutexLock g(_current_lock);
        _current_id = std::move(id);
    }
    changed();
}

void LiveSession::changed() {
    // The serial grows before the listener is told, so a text composed in answer to the call
    // already counts as newer than the published one.
    ++_change_serial;
    core::MutexLock g(_on_change_lock);
    if (_on_touch) _on_touch();
}

void LiveSession::set_on_change(std::function<void(std::uint64_t)> fn) {
    core::MutexLock g(_on_change_lock);
    _on_change = std::move(fn);
}

void LiveSession::set_on_touch(std::function<void()> fn) {
    core::MutexLock g(_on_change_lock);
    _on_touch = std::move(fn);
}

bool LiveSession::current_from_suggestion() const {
    core::MutexLock g(_lock);
    return _live.current_from_suggestion;
}

LiveState LiveSession::live() const {
    core::MutexLock g(_lock);
    return _live;
}

Controls LiveSession::controls() const {
    core::MutexLock g(_lock);
    return _live.controls;
}

// The watcher hands over a fresh entry on every poll; the pages only see its deck and whether it
// is live, so only a change of those is a change of state.
void LiveSession::set_live_entry(library::PlayEntryPtr entry) {
    const double now = _clock.now();
    core::MutexLock g(_lock);
    const auto& old = _live.live_entry;
    // Compared before the move below, since `old` refers to the very field that is overwritten.
    // Both entries are judged at the same `now`. Two nulls count as the same; one null against an
    // entry is a change.
    const bool same = old == entry || (old && entry && old->deck() == entry->deck() &&
                                       old->is_live(now) == entry->is_live(now));
    _live.live_entry = std::move(entry);
    if (!same) changed();
}

std::shared_ptr<library::NowPlayingPoller> LiveSession::network_poller() const {
    core::MutexLock g(_lock);
    return _network_poller;
}

void LiveSession::set_network_poller(std::shared_ptr<library::NowPlayingPoller> poller) {
    core::MutexLock g(_lock);
    _network_poller = std::move(poller);
}

std::vector<TrackKey> LiveSession::played() const {
    core::MutexLock g(_lock);
    return _played_view;
}

std::unordered_map<std::string, std::string> LiveSession::ratings() const {
    core::MutexLock g(_lock);
    return _ratings_view;
}

std::optional<std::string> LiveSession::rating_of(const TrackKey& id) const {
    core::MutexLock g(_lock);
    auto it = _ratings_view.find(id.text());
    if (it == _ratings_view.end()) return std::nullopt;
    return it->second;
}

// --- the track change and the engine ---

// The played list only grows within a night, by one track at a time between two copies; a new
// night starts it again. So the copy takes the new tail, and starts over only when the list is
// not the one copied before plus a tail.
void LiveSession::_copy_played() {
    const auto& played = _engine_locked().played_tonight();
    const auto& had = _played_view;
    // Example: with A, B copied and A, B, C played, the size, the first and the second entry
    // match, so only C is added. With only D played, 1 is less than 2 and the copy starts over.
    // The size test and the empty test come first because they keep the index below in range.
    const bool grown =
        played.size() >= had.size() &&
        (had.empty() || (played.front() == had.front() && played[had.size() - 1] == had.back()));
    if (!grown) {
        _played_view.clear();
        _played_distinct.clear();
    }
    // After a clear the view's size is 0, so the same loop makes the full copy; with nothing new
    // it does not run.
    for (std::size_t i = _played_view.size(); i < played.size(); ++i) {
        _played_view.push_back(played[i]);
        _played_distinct.insert(played[i]);
    }
}

void LiveSession::_refresh_engine_views(bool ratings) {
    std::unordered_map<std::string, std::string> copy;
    // The whole map is copied before _lock is taken and only moved in under it, so readers of the
    // live state do not wait for the copy.
    if (ratings) copy = _engine_locked().ratings;
    core::MutexLock g(_lock);
    _copy_played();
    if (ratings) _ratings_view = std::move(copy);
    changed();
}

// The host is asked first, with _suggest_lock held: a round never interleaves with another inside
// the engine, hosted or not, and the host's answer counts as offered before the next play.
std::vector<suggest::Suggestion> LiveSession::_compute_suggestions(const TrackKey& id) {
    auto& engine = _engine_locked();
    // `controls` takes _lock itself, so the caller must not hold it here. No answer from the host
    // falls through to the local engine.
    if (auto hosted = _hosted->suggest_via_host(id, controls())) {
        engine.note_offer(*hosted, std::nullopt, _library_kind);
        return std::move(*hosted);
    }
    auto list = engine.suggest(id, SUGGESTION_COUNT, true, _library_kind);
    _refresh_engine_views(false);
    return list;
}

// The check and the store share one hold of _lock. If B becomes current while A's round runs, A's
// list is dropped here, and B's own round follows once _suggest_lock is free.
void LiveSession::_store_suggestions(const TrackKey& id, std::vector<suggest::Suggestion> list) {
    core::MutexLock g(_lock);
    if (_live.current_id != id) return;  // another track became current meanwhile
    _live.suggestions = std::move(list);
    _live.suggestions_for = id;
    changed();
}

void LiveSession::set_current(const TrackKey& track_id, const std::string& source,
                              const std::string& deck) {
    // Looked up before any lock is taken, to keep library work out of _lock. An id the library
    // does not find still becomes current, but gets no night row.
    const auto track = _lib->find(track_id);
    std::uint64_t night_serial = 0;
    {
        // The first step shows the new track at once, without suggestions, even while another
        // round holds _suggest_lock. The block must end before _suggest_lock is taken, as the lock
        // order demands. Testing and setting the id under one hold lets only one of two equal
        // reports go on to count the play.
        core::MutexLock g(_lock);
        if (_live.current_id == track_id) return;
        _set_current_id(track_id);
        _live.source = source;
        _live.deck = deck;
        _live.suggestions.clear();
        _live.suggestions_for.reset();
        _live.current_since = _clock.now();
        if (_night && track)
            night_serial = _night->begin(night_row(*track, *_live.current_since, deck));
    }
    core::MutexLock s(_suggest_lock);
    auto& engine = _engine_locked();
    // The play is marked and judged before the new round below, so it is matched against earlier
    // offers and not against those about to be made for it.
    engine.mark_played(track_id);
    const bool took = engine.note_play(track_id);
    _refresh_engine_views(false);
    {
        core::MutexLock g(_lock);
        _live.current_from_suggestion = took;
        if (_night) _night->mark_from_suggestion(night_serial, took);
        _live.tracks_played += 1;
        if (took) _live.took_suggestions += 1;
        changed();
    }
    if (took) log_line("  ^ that was one of Tavelo's suggestions");
    _store_suggestions(track_id, _compute_suggestions(track_id));
}

void LiveSession::rescore() {
    // Read before waiting for _suggest_lock: if the track changes meanwhile, this round's list is
    // simply discarded by `_store_suggestions`.
    const auto id = current_id();
    if (!id) return;
    core::MutexLock s(_suggest_lock);
    _store_suggestions(*id, _compute_suggestions(*id));
}

void LiveSession::set_verdict(const TrackKey& track_id, const std::string& verdict) {
    core::MutexLock s(_suggest_lock);
    auto& engine = _engine_locked();
    if (verdict.empty())
        engine.ratings.erase(track_id.text());
    else
        engine.ratings[track_id.text()] = verdict;
    // True, because the verdict just written must reach the copy that `ratings` and `rating_of`
    // read. The suggestions already shown stay as they are.
    _refresh_engine_views(true);
}

Controls LiveSession::set_controls(const std::optional<Json>& lean, std::optional<bool> lift,
                                   const std::optional<std::string>& crate) {
    core::MutexLock s(_suggest_lock);
    auto& engine = _engine_locked();
    // Held from reading the old controls to storing the new ones, so readers never see a control
    // the engine has not yet been given.
    core::MutexLock g(_lock);
    Controls c = _live.controls;
    if (lift) c.lift = *lift;
    if (crate) c.crate = *crate;
    std::optional<suggest::IdSet> members;
    // Looked up even when only lean or lift changes, because the engine is given the full set of
    // controls each time. A crate the engine does not know is cleared, so the stored controls
    // never name a filter without members.
    if (!c.crate.empty()) {
        members = engine.crate_members(c.crate);
        if (!members) c.crate.clear();
    }
    engine.set_controls(lean ? *lean : Json(c.lean), c.lift, std::move(members));
    c.lean = engine.lean();
    c.lift = engine.lift();
    _live.controls = c;
    changed();
    return c;
}

NightCopy LiveSession::reset() {
    core::MutexLock s(_suggest_lock);
    auto& engine = _engine_locked();
    engine.reset_session();
    // Both locks are held to the end, so no reader sees a half-reset session. That is also why
    // `_copy_played` is called directly: `_refresh_engine_views` would take _lock again.
    core::MutexLock g(_lock);
    _copy_played();
    _live.tracks_played = 0;
    _live.took_suggestions = 0;
    // With no current id, a `rescore` or `set_current` still waiting for _suggest_lock has its
    // list dropped when it comes to store it.
    _set_current_id(std::nullopt);
    _live.current_since.reset();
    _live.live_entry.reset();
    _live.suggestions_for.reset();
    _live.current_from_suggestion = false;
    _live.suggestions.clear();
    _live.source = "waiting";
    _live.deck.clear();
    NightCopy ended = _night ? _night->reset(_clock.now()) : NightCopy{};
    changed();
    return ended;
}

void LiveSession::use_night(std::shared_ptr<NightRecord> night) {
    core::MutexLock g(_lock);
    _night = std::move(night);
}

std::string LiveSession::notice() const {
    core::MutexLock g(_lock);
    return _notice;
}

void LiveSession::set_notice(std::string notice) {
    core::MutexLock g(_lock);
    _notice = std::move(notice);
    changed();
}

std::shared_ptr<NightRecord> LiveSession::night() const {
    core::MutexLock g(_lock);
    return _night;
}

// Scoring draws from the engine's generator, so it runs under _suggest_lock like a round.
std::vector<std::pair<Json, std::string>> LiveSession::fits(
    const std::vector<library::TrackPtr>& tracks) {
    core::MutexLock s(_suggest_lock);
    auto& engine = _engine_locked();
    std::optional<TrackKey> id;
    {
        // Held just long enough to copy the id; the library lookup and the scoring run without it,
        // so the pages can read the state meanwhile.
        core::MutexLock g(_lock);
        id = _live.current_id;
    }
    const auto current = id ? _lib->find(*id) : nullptr;
    std::vector<std::pair<Json, std::string>> out;
    out.reserve(tracks.size());
    // Each track yields exactly one entry, in the order given, so the caller can match results by
    // position.
    for (const auto& t : tracks) {
        if (!t || !current) {
            out.emplace_back(Json(), std::string());
        } else if (auto scored = engine.score(*current, t)) {
            out.emplace_back(round_to(scored->score, 3), scored->reason);
        } else {
            // A null fit with a reason tells a track the engine gave no score from one that could
            // not be compared at all, whose reason is empty.
            out.emplace_back(Json(), "doesn't fit what's playing");
        }
    }
    return out;
}

}  // namespace tavelo::server
