// Construction of a Brain and the operations that run a step in more than one of its parts. The
// forwarding operations are in brain_parts.cpp, the status and diagnostics views in
// brain_views.cpp.
#include "server/brain.h"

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

// The bracket opened before the skip rate is closed only at the return, so an optional part has to
// be added before that. A base_skip_rate of 0.125 becomes 12.5 and rounds half to even, giving
// 12%.
std::string _learned_line(const learn::RefreshInfo& info) {
    std::string line = "learned from " + library::with_separators(info.risk_samples) +
                       " transitions (skip rate " +
                       std::to_string(suggest::round_half_even(info.base_skip_rate * 100.0)) +
                       "%, " + std::to_string(info.risky_genre_pairs) + " risky genre jumps";
    if (info.curve_usable)
        line += ", set curve from " + std::to_string(info.curve_sessions) + " sessions";
    return line + ")";
}

// A map is walked in key order, so {"no": 3, "yes": 12} reads "your dig verdicts: 3 no, 12 yes".
// _learn skips the call for an empty map, which would leave nothing after the colon.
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

// A descriptor given in the options wins without its name being compared with `kind`. Otherwise
// the name is looked up in the caller's list or the registry, and an unknown one throws before the
// session is made.
const library::KindDescriptor& _kind_named(const std::string& kind, const BrainOptions& options) {
    if (options.kind) return *options.kind;
    const KindList& kinds = options.kinds ? *options.kinds : sources::all_kinds();
    if (const auto* k = sources::find_kind(kind, kinds)) return *k;
    throw std::invalid_argument("unknown library kind '" + kind +
                                "' (this build reads: " + sources::kind_names(kinds) + ")");
}

}  // namespace

// Members are initialized in the order the class declares them, and the list relies on it:
// _owned_settings is filled before _settings takes its pointer, the kind is looked up while
// options.kinds still holds its list, and _session follows the settings and clock it is given.
// Keep that order when moving fields in the header.
Brain::Brain(std::optional<std::string> db_path_, std::string library_kind_, BrainOptions options)
    : _library_kind(std::move(library_kind_)),
      _db_path(std::move(db_path_)),
      _owned_settings(std::move(options.owned_settings)),
      _settings(options.settings  ? options.settings
                : _owned_settings ? _owned_settings.get()
                                  : &_default_settings()),
      _kind(&_kind_named(_library_kind, options)),
      _kinds(options.kinds ? std::move(*options.kinds) : sources::all_kinds()),
      _clock(options.clock ? *options.clock : core::system_clock()),
      _store_path(std::move(options.store_path)),
      _engine_seed(options.engine_seed),
      _version(std::move(options.version)),
      _commit(std::move(options.commit)),
      _login_item_state(std::move(options.login_item_state)),
      _session(std::make_unique<LiveSession>(*_settings, _clock, _library_kind)) {
    _kind_ctx = server::kind_context(*_settings, _db_path, _kinds);
    _kind_ctx.stop = &_stop_event;
    // The callback captures this, so a copy of the context must not log once the Brain is gone. It
    // already works during the library build because _session exists by then.
    _kind_ctx.log = [this](const std::string& line) {
        log_line("  " + line);
        note(line);
    };
    _available_kinds = detect_available_kinds(*_settings, std::nullopt, _kinds);
    _build_library();
    log_line("  " + _lib->report());
    _started_at = _clock.now();
    _session->use_night(std::make_shared<NightRecord>(_started_at, _settings->SETLIST_MIN_PLAY_S));
    // The order from here on is fixed: _learn resolves history entries through _lookup, the engine
    // is given the store that _learn opened, the controls are restored into a session already
    // attached to the engine, and the plan needs _hosted, which _build_engine makes.
    _lookup = std::make_unique<TrackLookup>(*_lib);
    _learn();
    _build_engine();
    _restore_controls();
    _hosted->restore_plan(load_active_plan(*_settings));
}

Brain::~Brain() {
    // Set before the join below, since the hosted links were built with this event and their
    // threads can learn from it that they should end.
    _stop_event.set();
    _hosted.reset();  // joins its threads while everything they use still stands
}

// The kind resolves the chosen path first, so a missing library fails before anything loads.
void Brain::_build_library() {
    _library_path = library::resolve_path(*_kind, _kind_ctx);
    // Until here _db_path is the caller's choice, which the kind context was made from; from now
    // on it is the resolved path, with empty turned into absent.
    _db_path = _library_path.empty() ? std::nullopt : std::optional<std::string>(_library_path);
    const std::string loading = library::loading_line(*_kind, _kind_ctx, _library_path);
    if (!loading.empty()) log_line(loading);
    // Taken before the build: a copy that lands while the build reads makes the next
    // comparison differ instead of going unnoticed.
    _library_signature = library::signature(*_kind, _kind_ctx, _library_path);
    _lib = library::build(*_kind, _kind_ctx, _library_path);
}

bool Brain::holds_cache(const std::string& path) const {
    // The first test is needed for libraries without a signature: if the fresh one were absent as
    // well, equality alone would be true and report an unchanged cache.
    return _library_signature && library::signature(*_kind, _kind_ctx, path) == _library_signature;
}

std::vector<library::HistoryEntry> Brain::_history_entries() const {
    return library::history(*_kind, _kind_ctx, _library_path);
}

// Every failure here is absorbed: a Brain without learned data still suggests.
void Brain::_learn() {
    try {
        auto path = _store_path ? *_store_path : home_data_folder(*_settings) / learn::STORE_FILE;
        _store = std::make_unique<learn::Store>(path, _library_kind, _clock);
        // With a read-only store the history is not even read and the refresh is skipped, but the
        // store is still handed to the engine with what it holds.
        const auto entries =
            _store->read_only() ? std::vector<library::HistoryEntry>{} : _history_entries();
        if (_store->read_only()) {
            const std::string line = "learning store is read-only (" + path.string() +
                                     "): saved verdicts are used, new ones can't be saved";
            log_line(line);
            note(line);
        } else if (!entries.empty()) {
            auto resolver = [this](const library::HistoryEntry& e) { return resolve(e); };
            const auto info = learn::refresh(*_store, entries, resolver);
            if (info.risk_samples > 0)
                log_line(_learned_line(info));
            else
                log_line("history has " +
                         library::with_separators(static_cast<std::int64_t>(entries.size())) +
                         " entries but not enough usable transitions to learn from yet");
        } else if (!_kind->no_history_line.empty()) {
            log_line(_kind->no_history_line);
        }
        const auto counts = _store->rating_counts();
        if (!counts.empty()) log_line(_verdicts_line(counts));
    } catch (const std::exception& e) {
        // Only a store that never opened leaves its error here. When a later step throws, such as
        // the refresh, _store stays set and the engine still gets it.
        if (!_store) _store_error = e.what();
        log_line(std::string("learning store unavailable: ") + e.what());
        note(std::string("learning store unavailable: ") + e.what());
    }
}

void Brain::_build_engine() {
    // The store pointer is null when opening failed. The session and the hosted links refer to
    // each other: the links take the session when they are built, and the session learns of them,
    // and of the engine, through attach at the end.
    _engine = std::make_unique<suggest::Engine>(*_lib, _engine_seed, _store.get(), _clock,
                                                library::merged_ids_of(*_kind));
    log_line(_engine->describe());
    _hosted =
        std::make_unique<HostedLinks>(*_settings, _clock, *_lib, *_lookup, *_session, _stop_event);
    _session->attach(*_lib, *_lookup, *_engine, *_hosted);
}

// The crate filter is never restored: a crate from last night rarely fits tonight.
void Brain::_restore_controls() {
    // Missing or malformed controls give lean 0 and lift off. A saved lean is passed on as
    // whatever JSON it is, while lift counts only as a real boolean, so a saved 1 leaves it off.
    const Json config = load_config(*_settings);
    Json lean = 0;
    bool lift = false;
    if (auto it = config.find("controls"); it != config.end() && it->is_object()) {
        lean = it->value("lean", Json(0));
        if (auto l = it->find("lift"); l != it->end() && l->is_boolean()) lift = l->get<bool>();
    }
    _session->restore_controls(lean, lift);
}

// --- operations with a step in more than one part ---

core::Status Brain::rate(const TrackKey& track_id, const std::string& verdict) {
    const auto track = _lib->find(track_id);
    if (!track) return {};
    // Other text, such as "maybe", clears: the store drops the verdict, and the session and the
    // hosted links get an empty string.
    const bool set = verdict == "yes" || verdict == "no";
    std::optional<std::string> failed;
    if (_store) {
        try {
            if (set)
                _store->rate(track_id, verdict);
            else
                _store->unrate(track_id);
        } catch (const std::exception& e) {
            failed = std::string("couldn't save the verdict: ") + e.what();
        }
    } else {
        failed = "couldn't save the verdict: learning store unavailable" +
                 (_store_error.empty() ? std::string() : " (" + _store_error + ")");
    }
    if (failed) {
        log_line("  (" + *failed + ")");
        note(*failed);
    }
    _session->set_verdict(track_id, set ? verdict : std::string());
    _hosted->rate(track->track_id(), set ? verdict : std::string());
    // Comes after set_verdict so that the suggestions are computed with the new verdict; a failed
    // save is answered only after this.
    _session->rescore();
    if (failed) return core::fail(*failed);
    return {};
}

core::Status Brain::set_controls(std::optional<Json> lean, std::optional<bool> lift,
                                 std::optional<std::string> crate) {
    // The answer holds the values now in force, not the arguments, so both are saved even when one
    // changed: with lean at 1, passing only lift true writes lean 1 and lift true. The crate is
    // not written.
    const Controls c = _session->set_controls(lean, lift, crate);
    std::optional<std::string> failed;
    try {
        update_config(*_settings, [&](Json& config) {
            config["controls"] = Json{{"lean", c.lean}, {"lift", c.lift}};
        });
    } catch (const SaveError& e) {
        failed = e.what();
        note(*failed);
    }
    _session->rescore();
    if (failed) return core::fail(*failed);
    return {};
}

void Brain::reset() {
    // The session hands back the night that ended as a copy, so the new evening has already begun
    // when keep_night works on it.
    const NightCopy ended = _session->reset();
    keep_night(home_data_folder(*_settings), ended, [this](const std::string& l) { note(l); });
    _hosted->reset_session();
}

}  // namespace tavelo::server
