#include "quenzel/own_thread.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstddef>
#include <vector>

#include "util/runtime/runtime.h"
#include "util/text/secret.h"

namespace nv {
namespace {

// The least stack of a thread that runs a C function's work. The deepest, a client's creation,
// reaches at most 12 KiB below the thread's entry in a debug build, 8 KiB in an optimised one and
// 11 KiB with AddressSanitizer; glibc keeps the thread's descriptor and the static thread-local
// storage of the loaded objects at the top, about 11 KiB.
constexpr std::size_t kMinStackBytes = 256 * 1024;

// The thread's stack: the size the process gives a new thread by default (the host's own threads
// get it, and its static thread-local storage fits there), at least the least above, in whole
// pages. Only the pages the thread touches are backed.
std::size_t stack_bytes(std::size_t page) {
  std::size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
  }
  size = std::max(size, kMinStackBytes);
  return (size + page - 1) / page * page;
}

// What the thread runs, and the mask of the host thread that asked.
struct Work {
  void (*run)(void*);
  void* arg;
  sigset_t host_mask;
};

void* run_work(void* arg) {
  auto* w = static_cast<Work*>(arg);
  try {
    const HostSignalMaskScope mask(w->host_mask);
    w->run(w->arg);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The C functions catch what their work throws; nothing may end the process from here.
  }
  wipe_vector_registers();
  return nullptr;
}

// Wipes the pages of [stack, stack + size) that the thread wrote: the others still hold the
// zeros the mapping started with, and a store to one would only map it.
void wipe_used_pages(unsigned char* stack, std::size_t size, std::size_t page) {
  std::vector<unsigned char> resident(size / page);
  if (::mincore(stack, size, resident.data()) != 0) {
    secure_wipe(stack, size);
    return;
  }
  for (std::size_t i = 0; i < resident.size(); ++i) {
    if (resident[i] & 1) secure_wipe(stack + i * page, page);
  }
}

int start_and_join(Work& work, unsigned char* stack, std::size_t size) {
  pthread_attr_t attr;
  if (int failed = pthread_attr_init(&attr); failed != 0) return failed;
  int failed = pthread_attr_setstack(&attr, stack, size);
  if (failed == 0) {
    pthread_t thread;
    {
      const BlockAllSignals blocked;
      failed = pthread_create(&thread, &attr, run_work, &work);
    }
    if (failed == 0) pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
  return failed;
}

void* run_probe(void*) {
  // dladdr() takes the loader's lock to read the list of loaded objects.
  Dl_info info;
  (void)::dladdr(reinterpret_cast<void*>(&run_probe), &info);
  return nullptr;
}

}  // namespace

CancellationDisabled::CancellationDisabled() noexcept {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before_);
}

CancellationDisabled::~CancellationDisabled() {
  pthread_setcancelstate(before_, nullptr);
}

int run_on_own_thread(void (*run)(void*), void* arg) {
  Work work{run, arg, host_signal_mask()};
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = stack_bytes(page);
  void* mapping = ::mmap(nullptr, page + size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return errno;
  auto* stack = static_cast<unsigned char*>(mapping) + page;
  int failed = ::mprotect(mapping, page, PROT_NONE) == 0 ? 0 : errno;
  if (failed == 0) failed = start_and_join(work, stack, size);
  wipe_used_pages(stack, size, page);
  ::munmap(mapping, page + size);
  return failed;
}

bool loader_lock_free_within(std::chrono::milliseconds limit) {
  pthread_t thread;
  int failed = 0;
  {
    const BlockAllSignals blocked;
    failed = pthread_create(&thread, nullptr, run_probe, nullptr);
  }
  // No thread to probe with: the caller's own start fails the same way.
  if (failed != 0) return true;
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ns = std::chrono::nanoseconds(limit).count() + deadline.tv_nsec;
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::pthread_clockjoin_np(thread, nullptr, CLOCK_MONOTONIC, &deadline) == 0) return true;
  // Left to end on its own once the load is done.
  pthread_detach(thread);
  return false;
}

}  // namespace nv
