// State that outlives any one Brain, so a library switch keeps it: the pending program update and
// whether audience requests are open. Every Brain reaches the same slots.
#include "server/brain.h"

namespace tavelo::server {

PendingUpdate& pending_update_slot() {
    static PendingUpdate slot;
    return slot;
}

RequestsState& requests_state() {
    static RequestsState state;
    return state;
}

std::optional<std::string> Brain::pending_update_version() const {
    auto& slot = pending_update_slot();
    std::lock_guard g(slot.m);
    return slot.version;
}

void Brain::set_pending_update_version(std::optional<std::string> version) {
    auto& slot = pending_update_slot();
    std::lock_guard g(slot.m);
    slot.version = std::move(version);
}

bool Brain::requests_open() const {
    auto& state = requests_state();
    std::lock_guard g(state.m);
    return state.open;
}

void Brain::set_requests_open(bool open) {
    auto& state = requests_state();
    std::lock_guard g(state.m);
    state.open = open;
}
}  // namespace tavelo::server
