/*
 * Holds the two process-wide slots as function statics, built on first use, so each call returns
 * the same object.
 */
#include "server/process_state.h"

namespace tavelo::server {

PendingUpdate& pending_update_slot() {
    static PendingUpdate slot;
    return slot;
}

RequestsState& requests_state() {
    static RequestsState state;
    return state;
}

bool requests_state_open() {
    auto& state = requests_state();
    core::MutexLock g(state.m);
    return state.open;
}

}  // namespace tavelo::server
