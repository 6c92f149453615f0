// A one-way event that threads wait on to learn that their owner is stopping.
// set() wakes every waiter; wait_for returns true as soon as the event is set.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavelo::core {

class StopEvent {
  public:
    void set() {
        {
            std::lock_guard<std::mutex> g(_m);
            _set = true;
        }
        _cv.notify_all();
    }
    bool is_set() const {
        std::lock_guard<std::mutex> g(_m);
        return _set;
    }
    // Waits up to `seconds` (real time); returns whether the event is set.
    bool wait_for(double seconds) {
        std::unique_lock<std::mutex> l(_m);
        return _cv.wait_for(l, std::chrono::duration<double>(seconds), [this] { return _set; });
    }

  private:
    mutable std::mutex _m;
    std::condition_variable _cv;
    bool _set = false;
};

}  // namespace tavelo::core
