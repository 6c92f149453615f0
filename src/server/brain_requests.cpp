// The audience requests the phone page shows.
#include <algorithm>
#include <unordered_set>

#include "hosted/remote.h"
#include "server/brain.h"
#include "server/request_follower.h"

namespace tavelo::server {
namespace {
using Json = nlohmann::json;
}

// Takes _suggest_lock before _lock. An id already listed is skipped, so its stored record, votes
// included, stays as it was first added.
void Brain::add_requests(const std::vector<hosted::Request>& incoming) {
    if (incoming.empty()) return;
    // Scoring draws from the engine's generator, so it runs under _suggest_lock like a round.
    std::lock_guard s(_suggest_lock);
    std::lock_guard g(_lock);
    std::unordered_set<std::int64_t> held;
    for (const auto& r : _requests) held.insert(r.value("id", std::int64_t{0}));
    auto current = _live.current_id ? lib->find(*_live.current_id) : nullptr;
    for (const auto& r : incoming) {
        // insert() reports false both for an id already in the list and for one repeated within
        // `incoming`, so one check covers both.
        if (!held.insert(r.id).second) continue;
        auto local = by_track_id(r.track_id);
        auto t = local ? lib->find(*local) : nullptr;
        Json fit;
        std::string why;
        // Without a local track or a current one, `fit` stays null and `why` empty. A null `fit`
        // with a reason means the engine gave no score for the pair.
        if (t && current) {
            if (auto scored = engine->score(*current, t)) {
                fit = round_to(scored->score, 3);
                why = scored->reason;
            } else {
                why = "doesn't fit what's playing";
            }
        }
        Json rec = {{"id", r.id},
                    {"track_id", r.track_id},
                    {"artist", r.artist},
                    {"title", r.title},
                    {"note", r.note},
                    {"who", r.who},
                    {"votes", r.votes},
                    {"at", r.created},
                    {"fit", fit},
                    {"why", why},
                    {"playable", t != nullptr},
                    {"bpm", t && t->bpm ? Json(round_to(*t->bpm, 1)) : Json()},
                    {"camelot", t ? t->camelot : std::string()},
                    {"new", t ? t->play_count == 0 : false}};
        // Inserting at the front reverses the batch: ids 1, 2 added to a list holding 9 give 2, 1,
        // 9. The trim below therefore drops from the oldest end.
        _requests.insert(_requests.begin(), std::move(rec));
    }
    if (_requests.size() > MAX_REQUESTS)
        _requests.erase(_requests.begin() + MAX_REQUESTS, _requests.end());
}

// An empty set clears the list. Kept records are moved out, so the list must be replaced under the
// same lock or readers would find emptied entries.
void Brain::keep_requests(const std::set<std::int64_t>& ids) {
    std::lock_guard g(_lock);
    Json kept = Json::array();
    for (auto& r : _requests)
        if (ids.count(r.value("id", std::int64_t{0}))) kept.push_back(std::move(r));
    _requests = std::move(kept);
}

// The ack is handed over even when the id is not in the list, and after _lock is released. The job
// holds its own reference to the link, which keeps it alive until the job has run.
void Brain::clear_request(std::int64_t id, const std::string& state) {
    {
        std::lock_guard g(_lock);
        Json kept = Json::array();
        for (auto& r : _requests)
            if (r.value("id", std::int64_t{0}) != id) kept.push_back(std::move(r));
        _requests = std::move(kept);
    }
    if (auto remote = remote_link())
        _to_request_page([remote, id, state] { remote->ack({id}, state); });
}

}  // namespace tavelo::server
