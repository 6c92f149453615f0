// Mutexes that clang's thread-safety analysis understands (core/thread_annotations.h), and the
// scoped locks that hold them. They behave exactly like std::mutex and std::shared_mutex; the
// difference is only that a field GUARDED_BY one of them fails the clang build when it is touched
// without the lock.
#pragma once
#include <mutex>
#include <shared_mutex>

#include "core/thread_annotations.h"

namespace tavelo::core {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { _m.lock(); }
    void unlock() RELEASE() { _m.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return _m.try_lock(); }

  private:
    std::mutex _m;
};

class CAPABILITY("shared mutex") SharedMutex {
  public:
    void lock() ACQUIRE() { _m.lock(); }
    void unlock() RELEASE() { _m.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { _m.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { _m.unlock_shared(); }

  private:
    std::shared_mutex _m;
};

// Holds a Mutex (or a SharedMutex exclusively) until the end of the scope, or until unlock().
template <class M>
class SCOPED_CAPABILITY BasicLock {
  public:
    explicit BasicLock(M& m) ACQUIRE(m) : _m(m) { _m.lock(); }
    ~BasicLock() RELEASE() {
        if (_held) _m.unlock();
    }
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;
    // Lets go before the end of the scope; the destructor then does nothing.
    void unlock() RELEASE() {
        _m.unlock();
        _held = false;
    }

  private:
    M& _m;
    bool _held = true;
};
using MutexLock = BasicLock<Mutex>;
using WriterLock = BasicLock<SharedMutex>;

// Holds a SharedMutex shared until the end of the scope.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : _m(m) { _m.lock_shared(); }
    ~ReaderLock() RELEASE() { _m.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    SharedMutex& _m;
};

}  // namespace tavelo::core
