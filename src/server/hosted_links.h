// The hosted links of a Brain: the host link (library upload, plays and verdicts, hosted
// suggestions, set plans) and the audience-request link, the set plan in use and the phone
// page's request list. Both links are optional: without a configured hosted service the Brain
// works locally.
//
// Threads: every public operation may be called from any thread; the upload and the session-reset
// call run on threads of their own ("tavelo-host-sync", "tavelo-reset-session") that wait on the
// Brain's stop event and are joined when the links are destroyed. Locks, in order:
//   _host_lock   serialises making the host link (two connect_host calls never make two).
//   _links_lock  leaf: the two link pointers.
//   _lock        leaf: the requests, the active plan and the last upload failure. The live
//                session takes it inside its own _lock when it builds the snapshot, so nothing
//                here calls into the session while holding it.
//   _synced_lock, _threads_lock  leaves.
// No lock is held over a call to an outside service; the hosted suggestion call runs under the
// session's _suggest_lock, which the session holds when it asks.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/stop_event.h"
#include "library/bridge_common.h"
#include "library/track_key.h"
#include "server/live_session.h"
#include "server/settings.h"
#include "suggest/pair_scores.h"

namespace tavelo::hosted {
class HostClient;
class Remote;
struct Request;
}  // namespace tavelo::hosted

namespace tavelo::server {

class TrackLookup;

inline constexpr std::size_t MAX_REQUESTS = 60;
// Waits between library-upload attempts: 25 waits, 5 hours 18.5 minutes in all.
inline constexpr std::array<double, 25> SYNC_RETRY_S = {30,  60,  120, 300, 600, 900, 900, 900, 900,
                                                        900, 900, 900, 900, 900, 900, 900, 900, 900,
                                                        900, 900, 900, 900, 900, 900, 900};

class HostedLinks {
  public:
    // The referenced objects must outlive the links.
    HostedLinks(const Settings& settings, core::Clock& clock, const library::BridgedLibrary& lib,
                const TrackLookup& lookup, LiveSession& session, core::StopEvent& stop);
    // Joins the upload and session-reset threads (the Brain sets its stop event first).
    ~HostedLinks();
    HostedLinks(const HostedLinks&) = delete;
    HostedLinks& operator=(const HostedLinks&) = delete;

    // The host link and the audience-request link; null until connected.
    std::shared_ptr<hosted::HostClient> host_link() const;
    std::shared_ptr<hosted::Remote> remote_link() const;
    void set_remote(std::shared_ptr<hosted::Remote> remote);
    bool host_enabled() const;
    bool remote_enabled() const;
    // The waits between library-upload attempts (tests shorten them).
    void set_sync_retry_s(std::vector<double> waits);
    std::filesystem::path outbox_path() const;

    // Makes the host link from HOST_URL and HOST_SECRET (none without a key), starts the library
    // upload on "tavelo-host-sync" when `sync`, and links the hosted request page.
    void connect_host(bool sync);
    // Uploads the library, retrying on the sync waits, until it succeeds, the Brain stops or the
    // host link is replaced; then sends what waited offline, the verdicts and stick history.
    void sync_until_done(const std::shared_ptr<hosted::HostClient>& host);
    std::string host_sync_error() const;

    // Hosted suggestions for a library track; absent without an enabled link, with a crate
    // filter, or without a usable answer. The caller holds the session's _suggest_lock and
    // tells the engine the answer was offered.
    std::optional<std::vector<suggest::Suggestion>> suggest_via_host(const TrackKey& track_id,
                                                                     const Controls& controls);
    // Hands a verdict to an enabled host link (portable track id, "yes"/"no" or empty).
    void rate(const std::string& track_id, const std::string& verdict);
    // Tells an enabled host link that the evening starts afresh, on "tavelo-reset-session".
    void reset_session();

    // The DJ's plans; loading one by id; re-planning the rest of the active plan around the
    // current track. Failures carry the text the phone page shows.
    core::Result<nlohmann::json> plan_list();
    core::Status load_plan(const nlohmann::json& id);
    core::Status replan();
    // Drops the active plan and deletes the plan file.
    void clear_plan();
    std::optional<nlohmann::json> active_plan() const;
    // The plan read back when the Brain is built; called before the links are shared.
    void restore_plan(std::optional<nlohmann::json> plan);
    // The plan state for the current track and the played list (in playing order), or absent
    // without an active plan.
    std::optional<nlohmann::json> plan_state(const std::optional<TrackKey>& current,
                                             const std::vector<TrackKey>& played) const;

    // The phone page's request list (newest first, at most MAX_REQUESTS).
    void add_requests(const std::vector<hosted::Request>& incoming);
    void keep_requests(const std::set<std::int64_t>& ids);
    // Removes a request and tells the page its fate ("played" or "dismissed") on the queue.
    void clear_request(std::int64_t id, const std::string& state);
    nlohmann::json requests() const;

  private:
    void _sync_hosted_remote();
    void _push_local_ratings(hosted::HostClient& host);
    void _push_stick_history(hosted::HostClient& host);
    void _set_active_plan(std::optional<nlohmann::json> plan) EXCLUDES(_lock);
    void _start(const char* name, std::function<void()> body) EXCLUDES(_threads_lock);

    const Settings& _settings;
    core::Clock& _clock;
    const library::BridgedLibrary& _lib;
    const TrackLookup& _lookup;
    LiveSession& _session;
    core::StopEvent& _stop;

    core::Mutex _host_lock ACQUIRED_BEFORE(_links_lock);
    mutable core::Mutex _links_lock;
    std::shared_ptr<hosted::HostClient> _host GUARDED_BY(_links_lock);
    std::shared_ptr<hosted::Remote> _remote GUARDED_BY(_links_lock);

    mutable core::Mutex _lock;
    nlohmann::json _requests GUARDED_BY(_lock) = nlohmann::json::array();
    std::optional<nlohmann::json> _active_plan GUARDED_BY(_lock);
    std::string _host_sync_error GUARDED_BY(_lock);
    std::vector<double> _sync_retry_s GUARDED_BY(_lock){SYNC_RETRY_S.begin(), SYNC_RETRY_S.end()};

    core::Mutex _synced_lock;
    std::optional<std::unordered_set<TrackKey>> _synced_ids GUARDED_BY(_synced_lock);

    core::Mutex _threads_lock;
    std::vector<std::thread> _threads GUARDED_BY(_threads_lock);
};

}  // namespace tavelo::server
