// Runs the work of a C function on a thread the library starts for the call, on a stack it maps,
// wipes and unmaps, while the host's thread only waits: the host's stack (a small thread's, a
// fiber's carved out of another stack) holds none of the work's frames, whose depth runs through
// OpenSSL and libcurl, and none of the secrets they handle. Called by the C functions on host
// threads; nothing is kept between calls.
#pragma once

#include <chrono>

namespace nv {

// Disables the calling thread's cancellation while it lives, then puts the state back. The C
// functions hold library state (a lock, a half-built client, a client half let go) at their
// cancellation points (a log line's write, a socket's close, a join), and an unwinding from there
// would lose the log line, or leave the state behind, or end the process from inside a
// destructor. A cancellation asked for meanwhile is acted on at the host's next cancellation
// point after the C function returns.
class CancellationDisabled {
 public:
  CancellationDisabled() noexcept;
  ~CancellationDisabled();
  CancellationDisabled(const CancellationDisabled&) = delete;
  CancellationDisabled& operator=(const CancellationDisabled&) = delete;

 private:
  int before_ = 0;
};

// Runs `work(arg)` on a thread of its own and waits for it to end: 0, or the error number of what
// could not be had (the mapping, the thread; the work has not run then). The thread starts with
// every signal blocked, so that no host signal handler runs on the library's stack;
// host_signal_mask() there gives the calling thread's mask, which the threads the work starts for
// host code (the runtime's workers) take. Its stack is the size the process gives a new thread by
// default, at least 256 KiB, with a guard page below; the pages it used are wiped, and the mapping
// removed, once it has ended. Never from a runtime worker.
int run_on_own_thread(void (*work)(void*), void* arg);

template <typename F>
int run_on_own_thread(F& work) {
  return run_on_own_thread([](void* f) { (*static_cast<F*>(f))(); }, &work);
}

// Whether a thread of the library's takes the dynamic loader's lock within `limit`. It cannot
// while a dlopen holds it, running the loaded objects' constructors: a plugin's constructor that
// calls into the library holds it on the calling thread, and a thread of the library's that
// needs it (OpenSSL loading a provider module its configuration names, as a FIPS system's does)
// would wait for the load, which waits for the call. A probe thread that does not get it within
// the limit is left to end on its own once the load is done.
bool loader_lock_free_within(std::chrono::milliseconds limit);

}  // namespace nv
