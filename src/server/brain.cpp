// Construction of a Brain and its change operations. The track resolver is in brain_resolve.cpp,
// the process-wide state in brain_process.cpp, the JSON views in brain_views.cpp.
#include "server/brain.h"

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "core/log.h"
#include "hosted/hostclient.h"
#include "learn/mining.h"
#include "library/normalize.h"

namespace tavelo::server {
namespace {

using core::log_line;

std::string _learned_line(const learn::RefreshInfo& info) {
    std::string line = "learned from " + library::with_separators(info.risk_samples) +
                       " transitions (skip rate " +
                       std::to_string(suggest::round_half_even(info.base_skip_rate * 100.0)) +
                       "%, " + std::to_string(info.risky_genre_pairs) + " risky genre jumps";
    if (info.curve_usable)
        line += ", set curve from " + std::to_string(info.curve_sessions) + " sessions";
    return line + ")";
}

std::string _verdicts_line(const std::map<std::string, std::int64_t>& counts) {
    std::string line = "your dig verdicts: ";
    bool first = true;
    for (const auto& [verdict, n] : counts) {
        if (!first) line += ", ";
        line += std::to_string(n) + " " + verdict;
        first = false;
    }
    return line;
}

const Settings& _default_settings() {
    static const Settings s;
    return s;
}

const library::KindDescriptor& _kind_named(const std::string& kind, const BrainOptions& options) {
    if (options.kind) return *options.kind;
    const KindList& kinds = options.kinds ? *options.kinds : sources::all_kinds();
    if (const auto* k = sources::find_kind(kind, kinds)) return *k;
    throw std::invalid_argument("unknown library kind '" + kind +
                                "' (this build reads: " + sources::kind_names(kinds) + ")");
}

}  // namespace

Brain::Brain(std::optional<std::string> db_path_, std::string library_kind_, BrainOptions options)
    : library_kind(std::move(library_kind_)),
      db_path(std::move(db_path_)),
      _owned_settings(std::move(options.owned_settings)),
      _settings(options.settings  ? options.settings
                : _owned_settings ? _owned_settings.get()
                                  : &_default_settings()),
      _kind(&_kind_named(library_kind, options)),
      _kinds(options.kinds ? std::move(*options.kinds) : sources::all_kinds()),
      _clock(options.clock ? *options.clock : core::system_clock()),
      _store_path(std::move(options.store_path)),
      _engine_seed(options.engine_seed),
      _version(std::move(options.version)),
      _commit(std::move(options.commit)),
      _login_item_state(std::move(options.login_item_state)) {
    _kind_ctx = server::kind_context(*_settings, db_path, _kinds);
    _kind_ctx.stop = &stop_event;
    _kind_ctx.log = [this](const std::string& line) {
        log_line("  " + line);
        note(line);
    };
    available_kinds = detect_available_kinds(*_settings, std::nullopt, _kinds);
    _build_library();
    log_line("  " + lib->report());
    started_at = _clock.now();
    _night = std::make_shared<NightRecord>(started_at, _settings->SETLIST_MIN_PLAY_S);
    _build_lookup_maps();
    _learn();
    _build_engine();
    _restore_controls();
    _active_plan = load_active_plan(*_settings);
}

Brain::~Brain() {
    stop_event.set();
    std::lock_guard g(_threads_lock);
    for (auto& t : _threads)
        if (t.joinable()) t.join();
}

// The kind resolves the chosen path first, so a missing library fails before anything loads.
void Brain::_build_library() {
    _library_path = library::resolve_path(*_kind, _kind_ctx);
    db_path = _library_path.empty() ? std::nullopt : std::optional<std::string>(_library_path);
    const std::string loading = library::loading_line(*_kind, _kind_ctx, _library_path);
    if (!loading.empty()) log_line(loading);
    // Taken before the build: a copy that lands while the build reads makes the next
    // comparison differ instead of going unnoticed.
    library_signature = library::signature(*_kind, _kind_ctx, _library_path);
    lib = library::build(*_kind, _kind_ctx, _library_path);
}

bool Brain::holds_cache(const std::string& path) const {
    return library_signature && library::signature(*_kind, _kind_ctx, path) == library_signature;
}

std::vector<library::HistoryEntry> Brain::_history_entries() const {
    return library::history(*_kind, _kind_ctx, _library_path);
}

// Every failure here is absorbed: a Brain without learned data still suggests.
void Brain::_learn() {
    try {
        auto path = _store_path ? *_store_path : home_data_folder(*_settings) / learn::STORE_FILE;
        store = std::make_unique<learn::Store>(path, library_kind, _clock);
        const auto entries =
            store->read_only() ? std::vector<library::HistoryEntry>{} : _history_entries();
        if (store->read_only()) {
            const std::string line = "learning store is read-only (" + path.string() +
                                     "): saved verdicts are used, new ones can't be saved";
            log_line(line);
            note(line);
        } else if (!entries.empty()) {
            auto resolver = [this](const library::HistoryEntry& e) { return resolve(e); };
            const auto info = learn::refresh(*store, entries, resolver);
            if (info.risk_samples > 0)
                log_line(_learned_line(info));
            else
                log_line("history has " +
                         library::with_separators(static_cast<std::int64_t>(entries.size())) +
                         " entries but not enough usable transitions to learn from yet");
        } else if (!_kind->no_history_line.empty()) {
            log_line(_kind->no_history_line);
        }
        const auto counts = store->rating_counts();
        if (!counts.empty()) log_line(_verdicts_line(counts));
    } catch (const std::exception& e) {
        if (!store) store_error = e.what();
        log_line(std::string("learning store unavailable: ") + e.what());
        note(std::string("learning store unavailable: ") + e.what());
    }
}

void Brain::_build_engine() {
    engine = std::make_unique<suggest::Engine>(*lib, _engine_seed, store.get(), _clock,
                                               library::merged_ids_of(*_kind));
    log_line(engine->describe());
    std::lock_guard s(_suggest_lock);
    _refresh_engine_views();
}

// The crate filter is never restored: a crate from last night rarely fits tonight.
void Brain::_restore_controls() {
    const Json config = load_config(*_settings);
    Json lean = 0;
    bool lift = false;
    if (auto it = config.find("controls"); it != config.end() && it->is_object()) {
        lean = it->value("lean", Json(0));
        if (auto l = it->find("lift"); l != it->end() && l->is_boolean()) lift = l->get<bool>();
    }
    std::lock_guard s(_suggest_lock);
    engine->set_controls(lean, lift);
    std::lock_guard g(_lock);
    _live.controls = Controls{engine->lean(), engine->lift(), {}};
    _changed();
}

void Brain::note(const std::string& message) {
    const auto t = static_cast<std::time_t>(_clock.now());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard g(_lock);
    _recent_log.push_back(std::string(stamp) + "  " + message);
    while (_recent_log.size() > RECENT_LOG_LINES) _recent_log.pop_front();
    _changed();
}

std::vector<std::string> Brain::recent_log() const {
    std::lock_guard g(_lock);
    return {_recent_log.begin(), _recent_log.end()};
}

std::optional<TrackKey> Brain::current_id() const {
    std::lock_guard g(_current_lock);
    return _current_id;
}

void Brain::_set_current_id(std::optional<TrackKey> id) {
    _live.current_id = id;
    {
        std::lock_guard g(_current_lock);
        _current_id = std::move(id);
    }
    _changed();
}

void Brain::_changed() {
    const auto v = ++_state_version;
    std::lock_guard g(_on_change_lock);
    if (_on_change) _on_change(v);
}

void Brain::set_on_change(std::function<void(std::uint64_t)> fn) {
    std::lock_guard g(_on_change_lock);
    _on_change = std::move(fn);
}

bool Brain::current_from_suggestion() const {
    std::lock_guard g(_lock);
    return _live.current_from_suggestion;
}

LiveState Brain::live() const {
    std::lock_guard g(_lock);
    return _live;
}

// The watcher hands over a fresh entry on every poll; the pages only see its deck and whether it
// is live, so only a change of those is a change of state.
void Brain::set_live_entry(library::PlayEntryPtr entry) {
    const double now = _clock.now();
    std::lock_guard g(_lock);
    const auto& old = _live.live_entry;
    const bool same = old == entry || (old && entry && old->deck() == entry->deck() &&
                                       old->is_live(now) == entry->is_live(now));
    _live.live_entry = std::move(entry);
    if (!same) _changed();
}

std::shared_ptr<library::NowPlayingPoller> Brain::network_poller() const {
    std::lock_guard g(_lock);
    return _network_poller;
}

void Brain::set_network_poller(std::shared_ptr<library::NowPlayingPoller> poller) {
    std::lock_guard g(_lock);
    _network_poller = std::move(poller);
}

// --- the track change and the engine ---

void Brain::_refresh_engine_views() {
    std::vector<TrackKey> played = engine->played_tonight();
    std::unordered_map<std::string, std::string> ratings = engine->ratings;
    std::lock_guard g(_lock);
    _played_view = std::move(played);
    _ratings_view = std::move(ratings);
    _changed();
}

std::vector<suggest::Suggestion> Brain::_compute_suggestions(const TrackKey& id) {
    if (host_link())
        if (auto hosted = suggest_via_host(id)) return std::move(*hosted);
    auto list = engine->suggest(id, SUGGESTION_COUNT, true, library_kind);
    _refresh_engine_views();
    return list;
}

void Brain::_store_suggestions(const TrackKey& id, std::vector<suggest::Suggestion> list) {
    std::lock_guard g(_lock);
    if (_live.current_id != id) return;  // another track became current meanwhile
    _live.suggestions = std::move(list);
    _live.suggestions_for = id;
    _changed();
}

void Brain::set_current(const TrackKey& track_id, const std::string& source,
                        const std::string& deck) {
    const auto track = lib->find(track_id);
    std::uint64_t night_serial = 0;
    {
        std::lock_guard g(_lock);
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
    std::lock_guard s(_suggest_lock);
    engine->mark_played(track_id);
    const bool took = engine->note_play(track_id);
    _refresh_engine_views();
    {
        std::lock_guard g(_lock);
        _live.current_from_suggestion = took;
        if (_night) _night->mark_from_suggestion(night_serial, took);
        _live.tracks_played += 1;
        if (took) _live.took_suggestions += 1;
        _changed();
    }
    if (took) log_line("  ^ that was one of Tavelo's suggestions");
    _store_suggestions(track_id, _compute_suggestions(track_id));
}

void Brain::rescore() {
    const auto id = current_id();
    if (!id) return;
    std::lock_guard s(_suggest_lock);
    _store_suggestions(*id, _compute_suggestions(*id));
}

std::optional<std::string> Brain::rate(const TrackKey& track_id, const std::string& verdict) {
    if (!lib->find(track_id)) return std::nullopt;
    const bool set = verdict == "yes" || verdict == "no";
    std::optional<std::string> failed;
    if (store) {
        try {
            if (set)
                store->rate(track_id, verdict);
            else
                store->unrate(track_id);
        } catch (const std::exception& e) {
            failed = std::string("couldn't save the verdict: ") + e.what();
        }
    } else {
        failed = "couldn't save the verdict: learning store unavailable" +
                 (store_error.empty() ? std::string() : " (" + store_error + ")");
    }
    if (failed) {
        log_line("  (" + *failed + ")");
        note(*failed);
    }
    {
        std::lock_guard s(_suggest_lock);
        if (set)
            engine->ratings[track_id.text()] = verdict;
        else
            engine->ratings.erase(track_id.text());
        _refresh_engine_views();
    }
    if (auto host = host_link(); host && host->enabled()) {
        const auto t = lib->find(track_id);
        host->rate({{t->track_id(), set ? verdict : std::string()}});
    }
    rescore();
    return failed;
}

std::optional<std::string> Brain::set_controls(std::optional<Json> lean, std::optional<bool> lift,
                                               std::optional<std::string> crate) {
    Controls c;
    {
        std::lock_guard s(_suggest_lock);
        std::lock_guard g(_lock);
        c = _live.controls;
        if (lift) c.lift = *lift;
        if (crate) c.crate = *crate;
        std::optional<suggest::IdSet> members;
        if (!c.crate.empty()) {
            members = engine->crate_members(c.crate);
            if (!members) c.crate.clear();
        }
        engine->set_controls(lean ? *lean : Json(c.lean), c.lift, std::move(members));
        c.lean = engine->lean();
        c.lift = engine->lift();
        _live.controls = c;
        _changed();
    }
    std::optional<std::string> failed;
    try {
        update_config(*_settings, [&](Json& config) {
            config["controls"] = Json{{"lean", c.lean}, {"lift", c.lift}};
        });
    } catch (const SaveError& e) {
        failed = e.what();
        note(*failed);
    }
    rescore();
    return failed;
}

void Brain::reset() {
    std::unique_lock s(_suggest_lock);
    engine->reset_session();
    std::vector<TrackKey> played = engine->played_tonight();
    std::unique_lock g(_lock);
    _played_view = std::move(played);
    _live.tracks_played = 0;
    _live.took_suggestions = 0;
    _set_current_id(std::nullopt);
    _live.current_since.reset();
    _live.live_entry.reset();
    _live.suggestions_for.reset();
    _live.current_from_suggestion = false;
    _live.suggestions.clear();
    _live.source = "waiting";
    _live.deck.clear();
    const NightCopy ended = _night ? _night->reset(_clock.now()) : NightCopy{};
    _changed();
    g.unlock();
    s.unlock();
    keep_night(home_data_folder(*_settings), ended, [this](const std::string& l) { note(l); });
    if (auto host = host_link(); host && host->enabled()) {
        std::lock_guard t(_threads_lock);
        _threads.emplace_back([host] {
            pthread_setname_np(pthread_self(), "tavelo-reset-session");
            host->reset_session();
        });
    }
}

void Brain::use_night(std::shared_ptr<NightRecord> night) {
    std::lock_guard g(_lock);
    _night = std::move(night);
}

std::shared_ptr<NightRecord> Brain::night() const {
    std::lock_guard g(_lock);
    return _night;
}

// --- hosted links ---

std::string Brain::host_sync_error() const {
    std::lock_guard g(_lock);
    return _host_sync_error;
}

Json Brain::requests() const {
    std::lock_guard g(_lock);
    return _requests;
}

std::optional<Json> Brain::active_plan() const {
    std::lock_guard g(_lock);
    return _active_plan;
}

}  // namespace tavelo::server
