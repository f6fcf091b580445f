// Clang's thread-safety attributes under short names. The clang build with
// -Wthread-safety (KV_THREAD_SAFETY) checks them; other compilers see
// nothing.
#pragma once

#if defined(__clang__)
#define KV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KV_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) KV_THREAD_ATTRIBUTE(capability(name))
// An object that holds a lock for its lifetime (a guard).
#define SCOPED_CAPABILITY KV_THREAD_ATTRIBUTE(scoped_lockable)
// A member only read or written with the lock held.
#define GUARDED_BY(lock) KV_THREAD_ATTRIBUTE(guarded_by(lock))
// A pointer member whose target is only touched with the lock held.
#define PT_GUARDED_BY(lock) KV_THREAD_ATTRIBUTE(pt_guarded_by(lock))
// The caller holds (or must not hold) the lock.
#define REQUIRES(...) KV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns with it held, or releases it.
#define ACQUIRE(...) KV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KV_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// Lock order: this lock is taken after (before) the ones named.
#define ACQUIRED_AFTER(...) KV_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KV_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
// Tells the analysis the lock is held where it cannot see who took it (a C
// entry point whose caller holds it by the platform's rules).
#define ASSERT_CAPABILITY(lock) KV_THREAD_ATTRIBUTE(assert_capability(lock))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(lock) KV_THREAD_ATTRIBUTE(lock_returned(lock))
// Opts a function out of the analysis; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ATTRIBUTE(no_thread_safety_analysis)
