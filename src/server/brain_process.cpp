// The process-wide properties every Brain reaches (process_state.h): the pending program update
// and whether audience requests are open.
#include "server/brain.h"

namespace tavelo::server {

std::optional<std::string> Brain::pending_update_version() const {
    auto& slot = pending_update_slot();
    core::MutexLock g(slot.m);
    return slot.version;
}

void Brain::set_pending_update_version(std::optional<std::string> version) {
    auto& slot = pending_update_slot();
    core::MutexLock g(slot.m);
    slot.version = std::move(version);
}

bool Brain::requests_open() const { return requests_state_open(); }

void Brain::set_requests_open(bool open) {
    auto& state = requests_state();
    core::MutexLock g(state.m);
    state.open = open;
}

}  // namespace tavelo::server
