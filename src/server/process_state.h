// State that outlives any one Brain, so a library switch keeps it: the pending program update
// and the audience-request state. Every Brain reaches the same slots. Each slot's lock is a leaf.
#pragma once
#include <optional>
#include <string>

#include "core/mutex.h"

namespace tavelo::server {

struct PendingUpdate {
    core::Mutex m;
    std::optional<std::string> version GUARDED_BY(m);
};
struct RequestsState {
    core::Mutex m;
    bool open GUARDED_BY(m) = true;       // whether audience requests are open
    bool cleared GUARDED_BY(m) = false;   // leftovers on the request page cleared this run
    double local_at GUARDED_BY(m) = 0.0;  // wall-clock time of the last local open/close
};
PendingUpdate& pending_update_slot();
RequestsState& requests_state();
// Reads `open` under the slot's lock.
bool requests_state_open();

}  // namespace tavelo::server
