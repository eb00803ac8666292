#include "util/text/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>

namespace nv {
namespace {

// Random bytes drawn from the kernel a block at a time per thread instead of one system call per
// identifier. A forked child starts on fresh bytes: the parent's blocks are dropped in it, so
// parent and child never hand out the same identifier.
std::atomic<std::uint64_t> g_random_generation{0};

void drop_random_blocks_in_child() { g_random_generation.fetch_add(1, std::memory_order_relaxed); }

// Fills `out` from the kernel; false when it gives no random bytes.
bool read_random(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

struct RandomBlock {
  std::array<std::uint8_t, 512> bytes{};
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;

  bool take(std::array<std::uint8_t, 16>& out) {
    const std::uint64_t now = g_random_generation.load(std::memory_order_relaxed);
    if (used + out.size() > bytes.size() || generation != now) {
      if (!read_random(bytes.data(), bytes.size())) return false;
      used = 0;
      generation = now;
    }
    std::memcpy(out.data(), bytes.data() + used, out.size());
    // Each byte serves once.
    std::memset(bytes.data() + used, 0, out.size());
    used += out.size();
    return true;
  }
};
// Each thread's block is a thread_local without a destructor: one with a destructor registers it
// on the thread's first use, and glibc takes the dynamic loader's lock for that, which a host's
// dlopen holds while a plugin's constructor starts the library (bootstrap draws an identifier on
// the thread that runs it).
static_assert(std::is_trivially_destructible_v<RandomBlock>);

void fill_random(std::array<std::uint8_t, 16>& bytes) {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, &drop_random_blocks_in_child);
    return true;
  }();
  (void)registered;
  thread_local RandomBlock block;
  if (block.take(bytes)) return;
  // Only a kernel without getrandom gets here; random_device reads the same source another way.
  std::random_device rd;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace nv
