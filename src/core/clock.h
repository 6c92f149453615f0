// An injectable clock. `now()` is wall time in seconds since the Unix epoch; `monotonic()` is a
// steady clock in seconds from an arbitrary origin. Production code takes a Clock& (or uses
// system_clock()); tests pass a FakeClock so that settles and whole nights run without sleeping.
#pragma once
#include <atomic>
#include <mutex>

namespace tavelo::core {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
    virtual double monotonic() const = 0;
};

// The real clocks. Thread-safe; lives for the whole process.
Clock& system_clock();

// A clock that only moves when told to. Both readings advance together. Thread-safe.
class FakeClock : public Clock {
  public:
    explicit FakeClock(double start_epoch = 1'700'000'000.0, double start_mono = 1000.0)
        : _now(start_epoch), _mono(start_mono) {}
    double now() const override { return _now.load(); }
    double monotonic() const override { return _mono.load(); }
    void advance(double seconds) {
        std::lock_guard<std::mutex> g(_m);
        _now.store(_now.load() + seconds);
        _mono.store(_mono.load() + seconds);
    }
    void set_now(double epoch) { _now.store(epoch); }

  private:
    std::mutex _m;
    std::atomic<double> _now;
    std::atomic<double> _mono;
};

}  // namespace tavelo::core
