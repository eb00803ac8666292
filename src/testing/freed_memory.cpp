/*
 * Installs a free hook through the sanitizer allocator interface and, while a watch is active,
 * searches each block freed on a searched thread for every watched text, storing which text was
 * found and the size of the block. All state lives in one static Watched of fixed arrays: the
 * constructor resets the counts and marks its own thread as the test thread, watch() appends
 * texts, and stop() or the destructor clears the active flag. The hooks are installed once per
 * process and this code does not remove them, so the hook keeps running between watches and
 * returns at once while inactive.
 */
#include "testing/freed_memory.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

// The sanitizers' allocator interface, present in sanitizer builds only.
extern "C" {
// Declared weak so that, without the sanitizer runtime linked in, these names resolve to null,
// which install_hooks() checks before any call.
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace nv::testing {
namespace {

// Sizes of the fixed arrays in Watched: watch() rejects a ninth text or one longer than
// kMaxSecretBytes, and hits past kMaxHits are counted but not stored.
constexpr std::size_t kMaxSecrets = 8;
constexpr std::size_t kMaxSecretBytes = 512;
constexpr std::size_t kMaxHits = 64;

// Fixed storage only: the hook runs inside free() and must not allocate. The secrets and the hits
// are read and written under `busy`, a spin lock (no allocation, no blocking call): a worker's
// free from an earlier test may still be searching the slots a new watch fills.
struct Watched {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  // Checked first in on_free, so frees while no watch is active cost one atomic load.
  std::atomic<bool> active{false};
  // Stored with release only after a text's bytes and length are written, so a reader that loads
  // it with acquire sees complete texts.
  std::atomic<std::size_t> secret_count{0};
  char secrets[kMaxSecrets][kMaxSecretBytes] = {};
  std::size_t lengths[kMaxSecrets] = {};
  pid_t test_thread = 0;
  // Keeps counting past kMaxHits, so found_count() can exceed the number of lines found() prints.
  std::atomic<std::size_t> hit_count{0};
  std::size_t hit_secret[kMaxHits] = {};
  std::size_t hit_block[kMaxHits] = {};
};

Watched watched;

// Scoped spin lock on watched.busy: the acquire on entry and release on exit make the secrets and
// hits written by one holder visible to the next.
class Busy {
 public:
  Busy() {
    while (watched.busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Busy() { watched.busy.clear(std::memory_order_release); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// The kernel's thread id, the same number stored in test_thread by the constructor.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The test's thread and the runtime's workers; a thread's verdict is kept once known.
bool searched_thread() {
  // -1 means not yet decided, 1 searched, 0 not searched; the name check runs once per thread.
  thread_local signed char verdict = -1;
  if (verdict < 0) {
    // PR_GET_NAME writes at most 16 bytes including the terminator, so the 17th byte stays zero.
    char name[17] = {};
    ::prctl(PR_GET_NAME, name);
    verdict = (std::strcmp(name, "nv") == 0 || current_tid() == watched.test_thread) ? 1 : 0;
  }
  return verdict == 1;
}

// Does nothing; the install call takes a malloc hook and a free hook together.
void on_malloc(const volatile void*, size_t) {}

void on_free(const volatile void* p) {
  if (p == nullptr || !watched.active.load(std::memory_order_acquire)) return;
  if (!searched_thread()) return;
  const std::size_t size = __sanitizer_get_allocated_size(p);
  const char* bytes = const_cast<const char*>(static_cast<const volatile char*>(p));
  // Taken only after the thread check, so threads that are not searched never spin here.
  Busy busy;
  const std::size_t count = watched.secret_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    // One hit per matching text: a block holding two watched texts adds two hits, a text appearing
    // twice in one block adds one.
    if (::memmem(bytes, size, watched.secrets[i], watched.lengths[i]) == nullptr) continue;
    // The slot is reserved even when it is past kMaxHits, so the count still rises when nothing is
    // stored.
    const std::size_t slot = watched.hit_count.fetch_add(1);
    if (slot < kMaxHits) {
      watched.hit_secret[slot] = i;
      watched.hit_block[slot] = size;
    }
  }
}

bool install_hooks() {
  // A function-local static, so the install is tried once and every later call returns that first
  // result.
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks != nullptr &&
      __sanitizer_get_allocated_size != nullptr &&
      __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
  return installed;
}

}  // namespace

bool FreedMemoryWatch::available() { return install_hooks(); }

FreedMemoryWatch::FreedMemoryWatch() {
  // Thrown before any shared state is touched, leaving an earlier watch's results in place.
  if (!install_hooks()) throw std::logic_error("freed memory cannot be watched in this build");
  Busy busy;
  // Reset under the lock so a hook still running from an earlier watch never sees half-reset
  // counts.
  watched.secret_count.store(0);
  watched.hit_count.store(0);
  watched.test_thread = current_tid();
  // Set last, with release, so a hook that sees the watch active also sees the new test thread and
  // zeroed counts.
  watched.active.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { stop(); }

void FreedMemoryWatch::watch(std::string_view secret) {
  Busy busy;
  const std::size_t i = watched.secret_count.load();
  // An empty text is rejected along with too many or too long ones.
  if (i >= kMaxSecrets || secret.empty() || secret.size() > kMaxSecretBytes) {
    throw std::logic_error("too many or too long secrets to watch");
  }
  std::memcpy(watched.secrets[i], secret.data(), secret.size());
  watched.lengths[i] = secret.size();
  watched.secret_count.store(i + 1, std::memory_order_release);
}

void FreedMemoryWatch::stop() { watched.active.store(false, std::memory_order_release); }

std::size_t FreedMemoryWatch::found_count() const { return watched.hit_count.load(); }

std::string FreedMemoryWatch::found() const {
  // Searching is paused while the report is built, since building `out` allocates and frees
  // strings on the test thread; the earlier state is restored afterwards.
  const bool was_active = watched.active.exchange(false);
  std::string out;
  Busy busy;
  // Capped because hit_count keeps rising after the stored slots run out.
  const std::size_t n = std::min(watched.hit_count.load(), kMaxHits);
  for (std::size_t i = 0; i < n; ++i) {
    out += "text #" + std::to_string(watched.hit_secret[i]) + " in a block of " +
           std::to_string(watched.hit_block[i]) + " bytes\n";
  }
  watched.active.store(was_active);
  return out;
}

}  // namespace nv::testing
