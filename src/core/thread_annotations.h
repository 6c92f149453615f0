// Clang's thread-safety attributes (-Wthread-safety), as macros that vanish for other compilers.
//
// A field marked GUARDED_BY(m) may only be read or written while `m` is held; a function marked
// REQUIRES(m) may only be called with `m` held, EXCLUDES(m) only without it. The checks only see
// capabilities of annotated types, which is why the locks that use them are core::Mutex and
// core::SharedMutex (core/mutex.h) rather than the standard library's, whose libstdc++ types
// carry no attributes. ACQUIRED_BEFORE / ACQUIRED_AFTER record a lock order where it is declared.
#pragma once

#if defined(__clang__)
#define TAVELO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TAVELO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TAVELO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TAVELO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TAVELO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TAVELO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAVELO_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAVELO_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TAVELO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAVELO_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVELO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAVELO_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TAVELO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAVELO_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVELO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVELO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TAVELO_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAVELO_THREAD_ATTRIBUTE(no_thread_safety_analysis)
