// Clang's thread-safety attributes, so that the compiler checks which lock
// guards which member and which functions need it held
// (-Wthread-safety). They expand to nothing on other compilers.
//
//   class Cache {
//     void put(std::string k) EXCLUDES(mu_);
//     void evict_locked() REQUIRES(mu_);
//     Mutex mu_;
//     std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
//   };
#pragma once

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (the text names its kind in the warnings).
#define CAPABILITY(x) KV_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY KV_THREAD_ANNOTATION(scoped_lockable)

// A member that may be read or written only with the lock held.
#define GUARDED_BY(x) KV_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is guarded by the lock.
#define PT_GUARDED_BY(x) KV_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller must hold the lock (exclusively / at least shared).
#define REQUIRES(...) KV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) KV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes / gives back the lock.
#define ACQUIRE(...) KV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) KV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// Tells the analysis that the lock is held here (checked at run time, or
// known from the structure of the code).
#define ASSERT_CAPABILITY(x) KV_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KV_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) KV_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION(no_thread_safety_analysis)
