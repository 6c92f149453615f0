// How an operation that can fail in the ordinary course of things says so: it returns a
// Result<T>, which holds either the value or a Failure, and Status (Result<void>) when there is no
// value to give. The Failure carries the message for the DJ or the log, in the words the caller
// shows; an empty message means the other side refused without saying why, and the caller puts
// its own words there. Such an operation does not throw for that failure, and it does not leave
// the reason in a "last error" for its caller to fetch.
//
// The clients of outside services (hosted::HostClient, hosted::Remote) answer every call this
// way: the failure is that call's own (an error status with the service's words, the transport's
// message, a reply that is not ours), so a caller never picks up another thread's failure. A
// disabled client fails with an empty message. Such a client keeps the reason of its last call
// of any thread only for the diagnostics record (`host_last_error`, `remote_last_error`), which
// no caller reads to learn how its own call went. The update check (hosted/updater.h) answers the
// same way; there, no address set is no failure but "no newer release".
//
// Exceptions remain for what is not handled where it happens: a library that cannot be built
// (library::NotFound and the readers' errors, which the service start and the library switch turn
// into the no-library mode), broken invariants, and failures inside a module that the module
// catches at its own boundary and turns into a Result.
//
//     core::Result<Json> plans = host.plans();
//     if (!plans) return core::fail(plans.error());
//     use(*plans);
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavelo::core {

struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class Result {
  public:
    Result(T value) : _v(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : _v(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return _v.index() == 0; }
    explicit operator bool() const { return ok(); }
    // The value; only when ok().
    T& operator*() & { return std::get<0>(_v); }
    const T& operator*() const& { return std::get<0>(_v); }
    T&& operator*() && { return std::get<0>(std::move(_v)); }
    T* operator->() { return &std::get<0>(_v); }
    const T* operator->() const { return &std::get<0>(_v); }
    // The failure's message; empty when ok().
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(_v).message;
    }
    // The failure's message, or `instead` when it is empty.
    std::string error_or(const std::string& instead) const {
        return error().empty() ? instead : error();
    }
    // The value, or absent on failure.
    std::optional<T> value() && {
        if (!ok()) return std::nullopt;
        return std::get<0>(std::move(_v));
    }

  private:
    std::variant<T, Failure> _v;
};

template <>
class Result<void> {
  public:
    Result() = default;
    Result(Failure failure) : _failure(std::move(failure)) {}

    bool ok() const { return !_failure; }
    explicit operator bool() const { return ok(); }
    // The failure's message; empty when ok().
    const std::string& error() const {
        static const std::string none;
        return _failure ? _failure->message : none;
    }
    std::string error_or(const std::string& instead) const {
        return error().empty() ? instead : error();
    }

  private:
    std::optional<Failure> _failure;
};

using Status = Result<void>;

}  // namespace tavelo::core
