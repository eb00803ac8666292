// Clang's thread-safety attributes, spelled once. The build turns on -Wthread-safety as an
// error, so a member marked NV_GUARDED_BY(mu_) can only be touched with mu_ held and a
// function marked NV_REQUIRES(mu_) can only be called with it held. Other compilers see
// nothing. Header only; no state.
#pragma once

#if defined(__clang__)
#define NV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define NV_CAPABILITY(x) NV_THREAD_ANNOTATION(capability(x))
// A type whose lifetime holds a lock (a scoped guard).
#define NV_SCOPED_CAPABILITY NV_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the given lock held.
#define NV_GUARDED_BY(x) NV_THREAD_ANNOTATION(guarded_by(x))
// Data behind a pointer that is read or written only with the given lock held.
#define NV_PT_GUARDED_BY(x) NV_THREAD_ANNOTATION(pt_guarded_by(x))
// Locks that must be taken before or after this one.
#define NV_ACQUIRED_BEFORE(...) NV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NV_ACQUIRED_AFTER(...) NV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called with the lock held (and which leaves it held).
#define NV_REQUIRES(...) NV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called with the lock held at least shared (a reader's hold is enough).
#define NV_REQUIRES_SHARED(...) NV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes or releases the lock.
#define NV_ACQUIRE(...) NV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NV_RELEASE(...) NV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NV_ACQUIRE_SHARED(...) NV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define NV_RELEASE_SHARED(...) NV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define NV_TRY_ACQUIRE(...) NV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that must be called without the lock (it takes it itself).
#define NV_EXCLUDES(...) NV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the lock.
#define NV_RETURN_CAPABILITY(x) NV_THREAD_ANNOTATION(lock_returned(x))
// Tells the analysis the lock is held here, where it cannot see it (checked by nothing).
#define NV_ASSERT_CAPABILITY(x) NV_THREAD_ANNOTATION(assert_capability(x))
// Turns the analysis off for one function; say in a comment why it cannot follow it.
#define NV_NO_THREAD_SAFETY_ANALYSIS NV_THREAD_ANNOTATION(no_thread_safety_analysis)
