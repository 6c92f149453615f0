// The Brain's operations that one of its parts does alone: the track lookup, the live session or
// the hosted links.
#include "server/brain.h"

namespace tavelo::server {

using Json = nlohmann::json;

// --- the track lookup ---

std::optional<TrackKey> Brain::local_id(const Json& raw) const { return _lookup->local_id(raw); }
// Overload for callers that already hold a key, which may be absent; the other one takes raw JSON.
// Both leave the decision to the lookup.
std::optional<TrackKey> Brain::local_id(const std::optional<TrackKey>& raw) const {
    return _lookup->local_id(raw);
}
// The other two overloads reduce their entry to this same pair of track id and match key, so a
// deck's play, a history entry and a bare pair are matched by one rule in TrackLookup.
std::optional<TrackKey> Brain::resolve(const std::string& track_id,
                                       const std::string& match_key) const {
    return _lookup->resolve(track_id, match_key);
}
std::optional<TrackKey> Brain::resolve(const library::PlayEntry& entry) const {
    return _lookup->resolve(entry.track_id(), entry.match_key());
}
// _learn calls this for history entries during construction, when neither the engine nor the
// hosted links exist yet. It must therefore use nothing but _lookup.
std::optional<TrackKey> Brain::resolve(const library::HistoryEntry& entry) const {
    return _lookup->resolve(entry.track_id, entry.match_key);
}
std::optional<TrackKey> Brain::by_track_id(const std::string& track_id) const {
    return _lookup->by_track_id(track_id);
}
std::optional<TrackKey> Brain::by_match_key(const std::string& match_key) const {
    return _lookup->by_match_key(match_key);
}
// Changes the lookup on a Brain that may be shared between threads. The Brain takes no lock around
// it, so the guarding is up to the lookup.
void Brain::add_lookup_keys(const library::EngineTrack& t) { _lookup->add_lookup_keys(t); }

// --- the live session ---

void Brain::note(const std::string& message) { _session->note(message); }
// The session is made in the constructor's initializer list, so note and this log can be used
// before the library, the store and the engine are there.
std::vector<std::string> Brain::recent_log() const { return _session->recent_log(); }
// The caller gets its own share of the poller, which keeps it alive even if another thread sets a
// different one meanwhile.
std::shared_ptr<library::NowPlayingPoller> Brain::network_poller() const {
    return _session->network_poller();
}
void Brain::set_network_poller(std::shared_ptr<library::NowPlayingPoller> poller) {
    _session->set_network_poller(std::move(poller));
}
void Brain::set_current(const TrackKey& track_id, const std::string& source,
                        const std::string& deck) {
    _session->set_current(track_id, source, deck);
}
// rate and set_controls run the same session rescore after their own change, so their callers need
// not call this as well.
void Brain::rescore() { _session->rescore(); }
std::string Brain::notice() const { return _session->notice(); }
void Brain::set_notice(std::string notice) { _session->set_notice(std::move(notice)); }
// The constructor has already given the session a fresh record starting at _started_at; a call
// here puts another, or null, in its place.
void Brain::use_night(std::shared_ptr<NightRecord> night) { _session->use_night(std::move(night)); }
std::shared_ptr<NightRecord> Brain::night() const { return _session->night(); }
std::optional<TrackKey> Brain::current_id() const { return _session->current_id(); }
bool Brain::current_from_suggestion() const { return _session->current_from_suggestion(); }
LiveState Brain::live() const { return _session->live(); }
void Brain::set_live_entry(library::PlayEntryPtr entry) {
    _session->set_live_entry(std::move(entry));
}
bool Brain::still_playing(const library::EngineTrack& t, std::optional<double> since) const {
    return _session->still_playing(t, since);
}
std::optional<Json> Brain::on_air() const { return _session->on_air(); }
Json Brain::snapshot() const { return _session->snapshot(); }
std::shared_ptr<const StateText> Brain::state_text(bool fresh) const {
    return _session->state_text(fresh);
}
std::shared_ptr<const StateText> Brain::built_state_text() const {
    return _session->built_state_text();
}
std::uint64_t Brain::state_version() const { return _session->state_version(); }
std::uint64_t Brain::change_serial() const { return _session->change_serial(); }
void Brain::set_on_change(std::function<void(std::uint64_t)> fn) {
    _session->set_on_change(std::move(fn));
}
void Brain::set_on_touch(std::function<void()> fn) { _session->set_on_touch(std::move(fn)); }
std::optional<std::string> Brain::rating_of(const TrackKey& id) const {
    return _session->rating_of(id);
}

// --- the hosted links ---

std::shared_ptr<hosted::HostClient> Brain::host_link() const { return _hosted->host_link(); }
// _hosted is made late in construction and is the first part the destructor takes down, so the
// operations in this group, which use it without a null check, are valid only between the two.
std::shared_ptr<hosted::Remote> Brain::remote_link() const { return _hosted->remote_link(); }
void Brain::set_remote(std::shared_ptr<hosted::Remote> remote) {
    _hosted->set_remote(std::move(remote));
}
bool Brain::host_enabled() const { return _hosted->host_enabled(); }
bool Brain::remote_enabled() const { return _hosted->remote_enabled(); }
void Brain::set_sync_retry_s(std::vector<double> waits) {
    _hosted->set_sync_retry_s(std::move(waits));
}
std::filesystem::path Brain::outbox_path() const { return _hosted->outbox_path(); }
// The Brain's constructor does not call this, so code that builds a Brain and wants the host has
// to ask for the connection itself.
void Brain::connect_host(bool sync) { _hosted->connect_host(sync); }
core::Result<Json> Brain::plan_list() { return _hosted->plan_list(); }
// Takes a plan's id. The plan kept from an earlier run comes back another way: the constructor
// passes it straight to the hosted links' restore_plan.
core::Status Brain::load_plan(const Json& id) { return _hosted->load_plan(id); }
core::Status Brain::replan() { return _hosted->replan(); }
void Brain::add_requests(const std::vector<hosted::Request>& incoming) {
    _hosted->add_requests(incoming);
}
void Brain::keep_requests(const std::set<std::int64_t>& ids) { _hosted->keep_requests(ids); }
void Brain::clear_request(std::int64_t id, const std::string& state) {
    _hosted->clear_request(id, state);
}
std::string Brain::host_sync_error() const { return _hosted->host_sync_error(); }
Json Brain::requests() const { return _hosted->requests(); }
std::optional<Json> Brain::active_plan() const { return _hosted->active_plan(); }
// Acts on the plan alone; reset goes through the hosted links' reset_session instead, along with a
// reset of the live session.
void Brain::clear_plan() { _hosted->clear_plan(); }

}  // namespace tavelo::server
