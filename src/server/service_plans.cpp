// The plan operations that need no hosted service.
#include "server/brain.h"

namespace tavelo::server {

void Brain::clear_plan() {
    {
        std::lock_guard<std::mutex> g(_lock);
        _active_plan.reset();
    }
    save_active_plan(*_settings, std::nullopt);  // disk work after the lock
}

}  // namespace tavelo::server
