/*
 * Backs system_clock() with one stateless object that gives the standard wall and steady clocks as
 * seconds in doubles.
 */
#include "core/clock.h"

#include <chrono>

namespace tavelo::core {
namespace {
class SystemClock : public Clock {
  public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    double monotonic() const override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
};
}  // namespace

Clock& system_clock() {
    // Built on the first call; the language makes that initialisation thread-safe.
    static SystemClock c;
    return c;
}

}  // namespace tavelo::core
