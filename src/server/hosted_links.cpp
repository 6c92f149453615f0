// The host link: connecting it, uploading the library, hosted suggestions and set plans.
#include "server/hosted_links.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "hosted/hostclient.h"
#include "hosted/remote.h"
#include "server/http_routes.h"
#include "server/track_lookup.h"

namespace tavelo::server {
namespace {
using Json = nlohmann::json;
using core::log_line;

constexpr const char* HOSTED_NAME = "Tavelo Cloud";

// Removes every trailing slash, so the path appended in _sync_hosted_remote() follows exactly one
// and the address compares equal however the setting was typed.
std::string _strip_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Reads a flag that may arrive in different JSON types. Missing, null, 0, an empty text and an
// empty container are false; any other text is true, even "false".
bool _truthy(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) return !it->get<std::string>().empty();
    return !it->empty();
}

// A value that is not a text reads as empty, the same as a missing key.
std::string _str(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A plan id: a whole number, or a text that spells one.
std::optional<std::int64_t> _plan_id(const Json& raw) {
    if (raw.is_number_integer()) return raw.get<std::int64_t>();
    if (raw.is_number_float()) {
        double d = raw.get<double>();
        if (d == static_cast<double>(static_cast<std::int64_t>(d)))
            return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (!raw.is_string()) return std::nullopt;
    const std::string s = raw.get<std::string>();
    // At most 18 characters means at most 18 digits, which fits a 64-bit integer, so the stoll()
    // below cannot overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t i = s[0] == '-' ? 1 : 0;
    // Refuses a lone "-", which has no digits for the loop to check.
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
}

// The fields replan() copies from a plan track already passed; others, such as "state", are left
// out of the stored plan.
const char* const PLAN_TRACK_KEYS[] = {"track_id", "artist", "title", "key", "bpm", "genre"};

}  // namespace

HostedLinks::HostedLinks(const Settings& settings, core::Clock& clock,
                         const library::BridgedLibrary& lib, const TrackLookup& lookup,
                         LiveSession& session, core::StopEvent& stop)
    : _settings(settings),
      _clock(clock),
      _lib(lib),
      _lookup(lookup),
      _session(session),
      _stop(stop) {}

// Setting the stop first ends the retry waits, so the joins do not sit through them. The joins run
// under _threads_lock.
HostedLinks::~HostedLinks() {
    _stop.set();
    core::MutexLock g(_threads_lock);
    for (auto& t : _threads)
        if (t.joinable()) t.join();
}

// A body must not call _start() itself: the destructor holds _threads_lock while it joins, and the
// two would wait for each other. `name` is kept as a bare pointer, so it has to outlive the
// thread; the callers pass literals.
void HostedLinks::_start(const char* name, std::function<void()> body) {
    core::MutexLock g(_threads_lock);
    _threads.emplace_back([name, body = std::move(body)] {
        pthread_setname_np(pthread_self(), name);
        body();
    });
}

// ---- the links ----

std::shared_ptr<hosted::HostClient> HostedLinks::host_link() const {
    // Returns a counted reference, so a caller can go on using the link without the lock after
    // connect_host() has replaced it.
    core::MutexLock g(_links_lock);
    return _host;
}

std::shared_ptr<hosted::Remote> HostedLinks::remote_link() const {
    core::MutexLock g(_links_lock);
    return _remote;
}

void HostedLinks::set_remote(std::shared_ptr<hosted::Remote> remote) {
    core::MutexLock g(_links_lock);
    _remote = std::move(remote);
    _session.changed();
}

bool HostedLinks::host_enabled() const {
    auto h = host_link();
    return h && h->enabled();
}

bool HostedLinks::remote_enabled() const {
    auto r = remote_link();
    return r && r->enabled();
}

std::filesystem::path HostedLinks::outbox_path() const {
    return home_data_folder(_settings) / "outbox.jsonl";
}

// When the URL or the secret is missing, `made` stays null and is stored all the same, which drops
// an earlier link. An upload still running for the old link finds that host_link() no longer
// matches and ends before its next attempt.
void HostedLinks::connect_host(bool sync) {
    const auto& s = _settings;
    std::shared_ptr<hosted::HostClient> made;
    {
        core::MutexLock g(_host_lock);
        if (!s.HOST_URL.empty() && !s.HOST_SECRET.empty())
            made = std::make_shared<hosted::HostClient>(s.HOST_URL, s.HOST_SECRET, machine_id(s),
                                                        outbox_path(),
                                                        hosted::HostOptions{.clock = &_clock});
        core::MutexLock l(_links_lock);
        _host = made;
    }
    // Started once both locks are released. The thread shares ownership of the link, so replacing
    // _host does not destroy it in mid-upload.
    if (made && sync) _start("tavelo-host-sync", [this, made] { sync_until_done(made); });
    _sync_hosted_remote();
}

// Keeps the request link in step with the host settings. A separately configured page is left
// alone; otherwise the link is dropped with the host configuration or made for the host's own
// page.
void HostedLinks::_sync_hosted_remote() {
    const auto& s = _settings;
    if (!s.REMOTE_URL.empty() && !s.REMOTE_SECRET.empty()) return;  // an explicit page wins
    auto current = remote_link();
    if (s.HOST_URL.empty() || s.HOST_SECRET.empty()) {
        // The hosted page's link goes with the hosted service's configuration.
        if (current) set_remote(nullptr);
        return;
    }
    const std::string address = _strip_slashes(s.HOST_URL) + "/requests";
    // Connecting again to the same address keeps the existing link and adds no second note.
    if (current && current->url() == address) return;
    set_remote(std::make_shared<hosted::Remote>(address, s.HOST_SECRET));
    _session.note("listener requests: connected via hosted page (" + address + ")");
}

// ---- the library upload ----

void HostedLinks::set_sync_retry_s(std::vector<double> waits) {
    // An upload copies the waits when it starts, so a change here applies to the next one.
    core::MutexLock g(_lock);
    _sync_retry_s = std::move(waits);
}

void HostedLinks::sync_until_done(const std::shared_ptr<hosted::HostClient>& host) {
    const auto& tracks = _lib.all_tracks();  // streaming tracks are not part of it
    std::vector<double> waits;
    {
        core::MutexLock g(_lock);
        waits = _sync_retry_s;
    }
    // One more attempt than there are waits: the first runs at once, and attempt n waits waits[n -
    // 1] seconds before it. With the default list that is 26 attempts, the second after 30 seconds
    // and the third after 60.
    for (std::size_t attempt = 0; attempt <= waits.size(); ++attempt) {
        const double wait = attempt == 0 ? 0.0 : waits[attempt - 1];
        if (wait > 0 && _stop.wait_for(wait)) return;
        // Checked before each attempt, since the link may have been replaced during the wait.
        // Comparing pointers is enough, because connect_host() makes a new object for each
        // connection.
        if (_stop.is_set() || host_link() != host) return;
        const auto count = host->sync_library(tracks, &_stop);
        if (count) {
            {
                // Clears the failure the status view shows, which an earlier attempt may have
                // left.
                core::MutexLock g(_lock);
                _host_sync_error.clear();
            }
            log_line("  host has " + library::with_separators(*count) + " tracks for this machine");
            if (int sent = host->flush_outbox(); sent > 0)
                log_line("  sent " + std::to_string(sent) +
                         " play/deck event(s) queued while offline");
            _push_local_ratings(*host);
            _push_stick_history(*host);
            return;
        }
        // Returning here keeps a normal shutdown from being recorded and noted as a sync failure.
        if (_stop.is_set()) return;  // the upload was cut short by the stop
        const std::string err = count.error_or("unknown error");
        {
            // The lock ends before the session is called. The session takes _lock inside its own
            // lock, so calling it while holding _lock could deadlock.
            core::MutexLock g(_lock);
            _host_sync_error = err;
        }
        _session.note("host sync failed: " + err);
        log_line("  host sync failed: " + err + " - will retry");
    }
}

// The session keys its verdicts by local id, while the host knows tracks by their portable id.
// Each one is translated, those with no library track or no portable id are left out, and the rest
// go in a single call.
void HostedLinks::_push_local_ratings(hosted::HostClient& host) {
    const auto ratings = _session.ratings();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [id_text, verdict] : ratings) {
        auto id = _lookup.local_id(Json(id_text));
        auto t = id ? _lib.find(*id) : nullptr;
        if (t && !t->track_id().empty()) pairs.emplace_back(t->track_id(), verdict);
    }
    if (!pairs.empty()) host.rate(pairs);
}

void HostedLinks::_push_stick_history(hosted::HostClient& host) {
    const auto& history = _lib.stick_history;
    if (!history || history->lists.empty()) return;
    Json lists = Json::array();
    for (const auto& text : history->lists) {
        // The lists are stored as JSON texts; one that does not parse is skipped and the others
        // are still sent.
        Json list = Json::parse(text, nullptr, false);
        if (!list.is_discarded()) lists.push_back(std::move(list));
    }
    auto reply = host.import_plays(history->origin, lists);
    // A failure is noted and left at that: the upload has already succeeded, so its retry loop
    // does not run again for this.
    if (!reply) {
        _session.note("stick history not sent: " + reply.error_or("no answer"));
        return;
    }
    auto it = reply->find("added");
    // A reply without a numeric "added" counts as 0, and 0 ends the call without a note.
    const std::int64_t added = it != reply->end() && it->is_number() ? it->get<std::int64_t>() : 0;
    if (added == 0) return;
    const std::string line =
        std::to_string(added) + " play(s) from the player's USB stick added to your account";
    log_line("  " + line);
    _session.note(line);
}

// ---- hosted suggestions (called under the session's _suggest_lock) ----

std::optional<std::vector<suggest::Suggestion>> HostedLinks::suggest_via_host(
    const TrackKey& id, const Controls& controls) {
    // Each absent return leaves the caller without a hosted answer: no enabled link, a crate
    // filter, an unknown track, a failed call or no usable record. Only the failed call is noted
    // in the session.
    auto host = host_link();
    if (!host || !host->enabled()) return std::nullopt;
    if (!controls.crate.empty()) return std::nullopt;  // the local engine honours the filter
    auto track = _lib.find(id);
    if (!track) return std::nullopt;
    bool known;
    {
        core::MutexLock g(_synced_lock);
        // The set of library ids is built on the first call and reused afterwards. It stands for
        // what the upload sends, since both read all_tracks(). The lock is released before the
        // host is asked.
        if (!_synced_ids) {
            _synced_ids.emplace();
            for (const auto& t : _lib.all_tracks()) _synced_ids->insert(t->id);
        }
        known = _synced_ids->count(id) > 0;
    }
    hosted::Seed seed;
    // A library track is sent with an empty seed, its id being enough. Otherwise the seed
    // describes it in texts: a bpm of 124.567 becomes "124.57", an unknown one an empty text, and
    // the detailed genre is preferred when there is one.
    if (!known) {
        // A live streaming track the service was never sent.
        seed = {{"artist", track->artist},
                {"title", track->title},
                {"key", track->camelot},
                {"bpm", track->bpm ? Json(round_to(*track->bpm, 2)).dump() : std::string()},
                {"genre", track->genre_detail.empty() ? track->genre : track->genre_detail}};
    }
    auto answer =
        host->suggest(track->track_id(), SUGGESTION_COUNT, controls.lean, controls.lift, seed);
    if (!answer) {
        _session.note("host suggest failed: " + answer.error());
        return std::nullopt;
    }
    std::vector<suggest::Suggestion> list;
    for (const auto& rec : *answer) {
        if (!rec.is_object()) continue;
        auto local = _lookup.by_track_id(_str(rec, "track_id"));
        auto t = local ? _lib.find(*local) : nullptr;
        // The host may name a track this library does not hold; it is dropped, so each suggestion
        // returned points to a local track.
        if (!t) continue;
        suggest::Suggestion s;
        s.track = t;
        auto score = rec.find("score");
        // A missing or non-numeric score becomes 0.0 and the suggestion is kept in the host's
        // order.
        s.score = score != rec.end() && score->is_number() ? score->get<double>() : 0.0;
        s.reason = _str(rec, "reason");
        s.wildcard = _truthy(rec, "wildcard");
        s.goto_ = _truthy(rec, "goto");
        s.crate_why = _str(rec, "crate");
        s.move_why = _str(rec, "why");
        list.push_back(std::move(s));
    }
    // When no record could be matched, the result is absent and not an empty list, so the caller
    // handles it like a failed call.
    if (list.empty()) return std::nullopt;
    return list;
}

// Without an enabled link nothing is kept here for later; the session's own ratings are sent by
// _push_local_ratings() after the next successful upload.
void HostedLinks::rate(const std::string& track_id, const std::string& verdict) {
    if (auto host = host_link(); host && host->enabled()) host->rate({{track_id, verdict}});
}

void HostedLinks::reset_session() {
    // The thread holds the link itself, so the caller does not wait for the host and a replaced
    // link stays valid until the call ends.
    if (auto host = host_link(); host && host->enabled())
        _start("tavelo-reset-session", [host] { host->reset_session(); });
}

// ---- set plans ----

core::Result<Json> HostedLinks::plan_list() {
    auto host = host_link();
    if (!host || !host->enabled()) return core::fail(PLANS_NEED_HOST);
    auto plans = host->plans();
    // The host's own error is replaced by a fixed text meant for the person reading the page.
    if (!plans)
        return core::fail(std::string("Couldn't get your plans from ") + HOSTED_NAME +
                          ". Try again in a moment.");
    return *plans;
}

core::Status HostedLinks::load_plan(const Json& raw_id) {
    auto host = host_link();
    if (!host || !host->enabled()) return core::fail(PLANS_NEED_HOST);
    auto id = _plan_id(raw_id);
    if (!id) return core::fail("Couldn't load that plan.");
    auto plan = host->plan(*id);
    if (!plan) return core::fail(plan.error_or("Couldn't load that plan."));
    // Reached only once the plan has been fetched, so a failure above leaves the earlier plan in
    // use and on disk. The file is written after _set_active_plan() has released its lock.
    _set_active_plan(*plan);
    save_active_plan(_settings, *plan);
    return {};
}

// Keeps the part of the plan already passed and asks the host for a new route for the rest. Take a
// plan A, B, C with A passed and X, not in the plan, playing: B and C are sent as remaining with 2
// slots, and a route of C, D gives the new plan A, X, C, D.
core::Status HostedLinks::replan() {
    const LiveState live = _session.live();
    const std::optional<TrackKey>& current = live.current_id;
    const Controls& controls = live.controls;
    const std::vector<TrackKey> played = _session.played();
    const std::optional<Json> state = plan_state(current, played);
    const std::optional<Json> active = active_plan();
    std::vector<std::string> history;
    for (const auto& id : played)
        if (auto t = _lib.find(id)) history.push_back(t->track_id());
    auto now = current ? _lib.find(*current) : nullptr;
    if (!state || !now) return core::fail(REPLAN_NEEDS_PLAN);
    auto host = host_link();
    if (!host || !host->enabled())
        return core::fail(std::string("Re-planning needs a connection to ") + HOSTED_NAME + ".");
    const std::string now_tid = now->track_id();
    // The played list may or may not end with the current track already. With B playing, A, B
    // stays as it is and A becomes A, B, so the history ends at the current track without
    // repeating it.
    if (history.empty() || history.back() != now_tid) history.push_back(now_tid);

    Json done = Json::array();
    std::vector<std::string> remaining;
    bool now_done = false;
    for (const auto& t : (*state)["tracks"]) {
        // An empty state marks a track still to come. It goes to the host and not into `done`,
        // because the returned route takes its place.
        if (_str(t, "state").empty()) {
            remaining.push_back(_str(t, "track_id"));
            continue;
        }
        Json cut = Json::object();
        for (const char* key : PLAN_TRACK_KEYS)
            if (t.contains(key)) cut[key] = t[key];
        if (_str(t, "track_id") == now_tid) now_done = true;
        done.push_back(std::move(cut));
    }
    // With nothing left in the plan the host is still asked for one track.
    const int slots = std::max<int>(1, static_cast<int>(remaining.size()));
    auto route = host->replan(history, remaining, slots, controls.lean, controls.lift);
    if (!route) return core::fail(route.error_or("Couldn't re-plan just now."));
    // A current track that the plan did not mark as passed is added here, before the route, so the
    // new plan runs through what is playing now.
    if (!now_done)
        done.push_back({{"track_id", now_tid},
                        {"artist", now->artist},
                        {"title", now->title},
                        {"key", now->camelot},
                        {"bpm", now->bpm ? Json(*now->bpm) : Json()},
                        {"genre", now->genre}});
    for (const auto& t : *route) done.push_back(t);
    // Starts from the active plan so its other fields survive; only "tracks" and "replanned" are
    // overwritten.
    Json updated = active && active->is_object() ? *active : Json::object();
    updated["tracks"] = std::move(done);
    updated["replanned"] = true;
    _set_active_plan(updated);
    save_active_plan(_settings, updated);
    return {};
}

void HostedLinks::clear_plan() {
    _set_active_plan(std::nullopt);
    save_active_plan(_settings, std::nullopt);  // disk work after the lock
}

// Sets the plan in memory only, as it was just read from the file.
void HostedLinks::restore_plan(std::optional<Json> plan) { _set_active_plan(std::move(plan)); }

void HostedLinks::_set_active_plan(std::optional<Json> plan) {
    {
        core::MutexLock g(_lock);
        _active_plan = std::move(plan);
    }
    // Called after the block has released _lock, because the session takes _lock while holding its
    // own lock.
    _session.changed();
}

std::optional<Json> HostedLinks::active_plan() const {
    // Returns a copy, so callers such as replan() can read and change it without the lock.
    core::MutexLock g(_lock);
    return _active_plan;
}

std::string HostedLinks::host_sync_error() const {
    core::MutexLock g(_lock);
    return _host_sync_error;
}

}  // namespace tavelo::server
