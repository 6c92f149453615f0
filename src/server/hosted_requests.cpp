// The audience requests and the plan state the phone page shows.
#include <algorithm>
#include <unordered_set>

#include "hosted/remote.h"
#include "server/hosted_links.h"
#include "server/request_follower.h"
#include "server/track_lookup.h"

namespace tavelo::server {
namespace {
using Json = nlohmann::json;

// No key becomes JSON null, and an integer key stays a number instead of turning into text.
Json _opt_key_json(const std::optional<TrackKey>& id) {
    if (!id) return Json();
    if (id->is_int()) return id->as_int();
    return id->as_text();
}
}  // namespace

// Scoring takes the session's locks, so the list is read, scored and written in three steps;
// the follower is the only thread that adds, and a request already held is skipped again when
// the list is written.
void HostedLinks::add_requests(const std::vector<hosted::Request>& incoming) {
    if (incoming.empty()) return;
    std::unordered_set<std::int64_t> held;
    {
        core::MutexLock g(_lock);
        for (const auto& r : _requests) held.insert(r.value("id", std::int64_t{0}));
    }
    // fresh points into incoming, which outlives this call, and tracks runs parallel to it: entry
    // i of both belongs to the same request.
    std::vector<const hosted::Request*> fresh;
    std::vector<library::TrackPtr> tracks;
    for (const auto& r : incoming) {
        // Inserting while testing also drops an id that occurs twice in incoming; its first
        // occurrence is the one kept.
        if (!held.insert(r.id).second) continue;
        auto local = _lookup.by_track_id(r.track_id);
        fresh.push_back(&r);
        // A request without a local track still gets a null entry, or the indexes of fresh and
        // tracks would drift apart.
        tracks.push_back(local ? _lib.find(*local) : nullptr);
    }
    // Called with _lock released. The loop below reads fits[i] for tracks[i], so the result needs
    // one pair per entry, null ones included.
    const auto fits = _session.fits(tracks);
    {
        core::MutexLock g(_lock);
        // The list may have changed while the lock was released, so the ids are collected again.
        held.clear();
        for (const auto& r : _requests) held.insert(r.value("id", std::int64_t{0}));
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            const hosted::Request& r = *fresh[i];
            if (!held.insert(r.id).second) continue;
            const auto& t = tracks[i];
            Json rec = {{"id", r.id},
                        {"track_id", r.track_id},
                        {"artist", r.artist},
                        {"title", r.title},
                        {"note", r.note},
                        {"who", r.who},
                        {"votes", r.votes},
                        {"at", r.created},
                        {"fit", fits[i].first},
                        {"why", fits[i].second},
                        {"playable", t != nullptr},
                        {"bpm", t && t->bpm ? Json(round_to(*t->bpm, 1)) : Json()},
                        {"camelot", t ? t->camelot : std::string()},
                        {"new", t ? t->play_count == 0 : false}};
            // Each record goes to the front, so incoming ids 1, 2, 3 end up as 3, 2, 1 and the
            // trim below cuts the ones that were added earliest.
            _requests.insert(_requests.begin(), std::move(rec));
        }
        if (_requests.size() > MAX_REQUESTS)
            _requests.erase(_requests.begin() + MAX_REQUESTS, _requests.end());
    }
    _session.changed();
}

// Keeps the held requests whose id is in ids, in their present order; an empty set clears the
// list.
void HostedLinks::keep_requests(const std::set<std::int64_t>& ids) {
    core::MutexLock g(_lock);
    Json kept = Json::array();
    // The id is read before the record is moved out, and the emptied list is replaced before the
    // lock is released, so no reader sees moved-from records.
    for (auto& r : _requests)
        if (ids.count(r.value("id", std::int64_t{0}))) kept.push_back(std::move(r));
    _requests = std::move(kept);
    g.unlock();
    _session.changed();
}

// Removes the request here first, then queues the ack with its state. The ack is queued even when
// no held request has this id.
void HostedLinks::clear_request(std::int64_t id, const std::string& state) {
    {
        core::MutexLock g(_lock);
        Json kept = Json::array();
        for (auto& r : _requests)
            if (r.value("id", std::int64_t{0}) != id) kept.push_back(std::move(r));
        _requests = std::move(kept);
    }
    _session.changed();
    // The job captures copies of the link, id and state, so it does not depend on this call's
    // arguments staying alive.
    if (auto remote = remote_link())
        _to_request_page([remote, id, state] { remote->ack({id}, state); });
}

Json HostedLinks::requests() const {
    core::MutexLock g(_lock);
    return _requests;
}

std::optional<Json> HostedLinks::plan_state(const std::optional<TrackKey>& current,
                                            const std::vector<TrackKey>& played_ids) const {
    std::optional<Json> active = active_plan();
    if (!active || !active->is_object()) return std::nullopt;
    const Json& plan = *active;
    // The plan names tracks by track_id while the callers pass library keys, so both are brought
    // to track_id first. Keys the library cannot find drop out.
    std::unordered_set<std::string> played;
    for (const auto& id : played_ids)
        if (auto t = _lib.find(id)) played.insert(t->track_id());
    std::string now;
    if (current)
        if (auto t = _lib.find(*current)) now = t->track_id();

    Json tracks = Json::array();
    // Index of the last plan track that is playing or played; -1 while there is none, so the
    // search for the next track starts at 0.
    long pos = -1;
    bool now_in_plan = false;
    const Json empty = Json::array();
    const Json& given =
        plan.contains("tracks") && plan["tracks"].is_array() ? plan["tracks"] : empty;
    for (const auto& pt : given) {
        // An entry that is not an object becomes an empty one instead of being skipped, so indexes
        // still match the plan.
        Json t = pt.is_object() ? pt : Json::object();
        std::string tid;
        if (auto it = t.find("track_id"); it != t.end() && it->is_string()) tid = *it;
        std::string state;
        // Tested before the played set, so a track that is in both shows as playing. The empty
        // test keeps an entry without an id from matching an empty now.
        if (!tid.empty() && tid == now) {
            state = "playing";
            now_in_plan = true;
        } else if (!tid.empty() && played.count(tid)) {
            state = "played";
        }
        if (!state.empty()) pos = static_cast<long>(tracks.size());
        t["state"] = state;
        const auto local = tid.empty() ? std::nullopt : _lookup.by_track_id(tid);
        t["local_id"] = _opt_key_json(local);
        tracks.push_back(std::move(t));
    }
    Json next;
    // Everything after pos has an empty state. With played, unplayed, playing, unplayed, pos is 2
    // and next is 3; the track passed over at 1 is not offered. When pos is the last index, next
    // stays null.
    for (std::size_t i = static_cast<std::size_t>(pos + 1); i < tracks.size(); ++i)
        if (tracks[i]["state"] == "") {
            next = i;
            break;
        }
    auto text_of = [&](const char* key) {
        auto it = plan.find(key);
        return it != plan.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Json j;
    j["id"] = plan.contains("id") ? plan["id"] : Json();
    j["name"] = text_of("name");
    j["series"] = text_of("series");
    j["tracks"] = std::move(tracks);
    j["pos"] = pos;
    j["next"] = next;
    // Only set while the plan still has a track to come; once next is null, playing something else
    // no longer counts as leaving the plan.
    j["off_plan"] = current.has_value() && !now_in_plan && !next.is_null();
    j["replanned"] = plan.contains("replanned") && plan["replanned"].is_boolean()
                         ? plan["replanned"].get<bool>()
                         : false;
    return j;
}

}  // namespace tavelo::server
