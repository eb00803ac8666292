#include "util/text/secret.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "testing/freed_memory.h"

namespace nv {
namespace {

// Built at run time, so that no copy of the secret text sits in the program's constants.
std::string make_secret(std::size_t length) {
  std::string s = "tok.";
  while (s.size() < length) s += static_cast<char>('A' + (s.size() * 7) % 26);
  return s;
}

TEST(SecureWipe, WipesTheWholeBuffer) {
  std::string s = make_secret(40);
  s.resize(10);  // the bytes past the new end are still in the buffer
  const char* buffer = s.data();
  const std::size_t capacity = s.capacity();
  secure_wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;
}

TEST(SecretString, UsesAsAString) {
  SecretString s = make_secret(30);
  EXPECT_EQ(s.size(), 30u);
  EXPECT_TRUE(s.starts_with("tok."));
  const std::string& plain = s;
  EXPECT_EQ(plain, make_secret(30));
  std::optional<SecretString> maybe = std::string("abc");
  EXPECT_EQ(*maybe, "abc");
}

// Every way a secret's buffer is released leaves no copy of it in freed memory: destruction
// (short texts inside a freed object too), assignment over it, moves, copies.
TEST(SecretString, FreedMemoryKeepsNoCopy) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  for (const std::size_t length : {std::size_t{12}, std::size_t{200}}) {
    testing::FreedMemoryWatch watch;
    {
      // The plain text's own buffer is wiped by hand before it is freed.
      std::string secret = make_secret(length);
      watch.watch(secret);
      struct Holder {
        std::optional<SecretString> value;
      };
      auto held = std::make_unique<Holder>();
      held->value = SecretString(std::string_view(secret));
      SecretString copy = *held->value;
      SecretString moved = std::move(copy);
      copy = moved;
      moved = std::string_view("other");
      moved = std::move(copy);
      std::vector<SecretString> many(3, moved);
      many.reserve(64);  // moves them into a new buffer
      SecretString from_plain = std::string(secret);
      held.reset();
      std::string wipe_me = secret;
      secure_wipe(wipe_me);
      secure_wipe(secret);
    }
    watch.stop();
    EXPECT_EQ(watch.found_count(), 0u) << length << ":\n" << watch.found();
  }
}

// The watch does see a plain string released with the secret in it.
TEST(SecretString, PlainStringLeavesItsCopy) {
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  testing::FreedMemoryWatch watch;
  std::string secret = make_secret(64);
  watch.watch(secret);
  { std::string copy = secret; }
  watch.stop();
  EXPECT_GE(watch.found_count(), 1u);
  secure_wipe(secret);
}

#if defined(__x86_64__)
// Fills zmm16 to zmm31 (the registers glibc's string routines use on AVX-512 machines, which
// code compiled for the baseline never touches) with `fill`, wipes, and reads them back.
__attribute__((target("avx512f"))) std::vector<unsigned char> upper_registers_after_wipe(
    unsigned char fill) {
  alignas(64) unsigned char pattern[64];
  std::memset(pattern, fill, sizeof pattern);
  std::vector<unsigned char> back(16 * 64, fill);
  asm volatile(
      "vmovdqu64 (%0), %%zmm16\n\t"
      "vmovdqu64 (%0), %%zmm17\n\t"
      "vmovdqu64 (%0), %%zmm18\n\t"
      "vmovdqu64 (%0), %%zmm19\n\t"
      "vmovdqu64 (%0), %%zmm20\n\t"
      "vmovdqu64 (%0), %%zmm21\n\t"
      "vmovdqu64 (%0), %%zmm22\n\t"
      "vmovdqu64 (%0), %%zmm23\n\t"
      "vmovdqu64 (%0), %%zmm24\n\t"
      "vmovdqu64 (%0), %%zmm25\n\t"
      "vmovdqu64 (%0), %%zmm26\n\t"
      "vmovdqu64 (%0), %%zmm27\n\t"
      "vmovdqu64 (%0), %%zmm28\n\t"
      "vmovdqu64 (%0), %%zmm29\n\t"
      "vmovdqu64 (%0), %%zmm30\n\t"
      "vmovdqu64 (%0), %%zmm31\n\t"
      :
      : "r"(pattern)
      : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
  wipe_vector_registers();
  asm volatile(
      "vmovdqu64 %%zmm16, 0(%0)\n\t"
      "vmovdqu64 %%zmm17, 64(%0)\n\t"
      "vmovdqu64 %%zmm18, 128(%0)\n\t"
      "vmovdqu64 %%zmm19, 192(%0)\n\t"
      "vmovdqu64 %%zmm20, 256(%0)\n\t"
      "vmovdqu64 %%zmm21, 320(%0)\n\t"
      "vmovdqu64 %%zmm22, 384(%0)\n\t"
      "vmovdqu64 %%zmm23, 448(%0)\n\t"
      "vmovdqu64 %%zmm24, 512(%0)\n\t"
      "vmovdqu64 %%zmm25, 576(%0)\n\t"
      "vmovdqu64 %%zmm26, 640(%0)\n\t"
      "vmovdqu64 %%zmm27, 704(%0)\n\t"
      "vmovdqu64 %%zmm28, 768(%0)\n\t"
      "vmovdqu64 %%zmm29, 832(%0)\n\t"
      "vmovdqu64 %%zmm30, 896(%0)\n\t"
      "vmovdqu64 %%zmm31, 960(%0)\n\t"
      :
      : "r"(back.data())
      : "memory");
  return back;
}
#endif

// A thread that sleeps after its work keeps what it last moved in its vector registers, where a
// core dump shows it: the wipe leaves them zero.
TEST(WipeVectorRegisters, LeavesTheRegistersZero) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "needs AVX-512";
  const std::vector<unsigned char> back = upper_registers_after_wipe(0x5a);
  for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], 0) << "zmm" << 16 + i / 64;
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// Copies `secret` to the bottom of a block on this call's stack and gives the copy's address: the
// copy stays there once the call has returned, as a profile's text did in the frames that read
// it. The block is allocated at run time, so it is on the thread's own stack in an
// AddressSanitizer build too, which moves fixed-size locals to a heap of its own.
[[gnu::noinline]] std::uintptr_t leave_on_stack(const std::string& secret) {
  auto* block = static_cast<char*>(alloca(16384));
  std::memcpy(block, secret.data(), secret.size());
  asm volatile("" : : "r"(block) : "memory");  // the copy is not dropped as a dead store
  return reinterpret_cast<std::uintptr_t>(block);
}

// The bytes at `at`, in stack memory no frame uses now: read outside the sanitizer's checks,
// which watch only the frames in use.
[[clang::no_sanitize("address")]] std::string stack_bytes(std::uintptr_t at, std::size_t size) {
  std::string out(size, '\0');
  const auto* p = reinterpret_cast<const volatile char*>(at);
  for (std::size_t i = 0; i < size; ++i) out[i] = p[i];
  return out;
}

struct LeftOnStack {
  std::string before_wipe, after_wipe;
};

// A call leaves `secret` on the stack, then this frame wipes `bytes` below itself.
[[gnu::noinline]] LeftOnStack leave_then_wipe(const std::string& secret, std::size_t bytes) {
  LeftOnStack out;
  const std::uintptr_t at = leave_on_stack(secret);
  out.before_wipe = stack_bytes(at, secret.size());
  wipe_stack_below_this_frame(bytes);
  out.after_wipe = stack_bytes(at, secret.size());
  return out;
}

// The lowest address of the main thread's stack mapping.
std::uintptr_t main_stack_start() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with("[stack]")) return std::stoull(line.substr(0, line.find('-')), nullptr, 16);
  }
  return 0;
}

// What a call left on the stack is gone once its caller has wiped below its frame. A wipe asked
// for far more than the stack holds stops at its end: on the main thread, at the pages mapped so
// far, which it does not grow; on a thread with a small stack, before its guard page, where a
// store would crash the process.
TEST(WipeStackBelowThisFrame, ClearsWhatALeftCallKeptAndStaysOnTheStack) {
  const std::string secret = make_secret(52);
  constexpr std::size_t kFarMore = std::size_t{64} << 20;

  leave_then_wipe(secret, 0);  // the stack is as deep as the case below goes
  const std::uintptr_t mapped_from = main_stack_start();
  const LeftOnStack main_thread = leave_then_wipe(secret, kFarMore);
  EXPECT_EQ(main_thread.before_wipe, secret);
  EXPECT_EQ(main_thread.after_wipe, std::string(secret.size(), '\0'));
  EXPECT_EQ(main_stack_start(), mapped_from) << "the wipe grew the main thread's stack";

  struct Run {
    const std::string* secret;
    LeftOnStack left;
  } run{&secret, {}};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* r = static_cast<Run*>(arg);
                  r->left = leave_then_wipe(*r->secret, kFarMore);
                  return nullptr;
                },
                &run),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(run.left.before_wipe, secret);
  EXPECT_EQ(run.left.after_wipe, std::string(secret.size(), '\0'));
}

}  // namespace
}  // namespace nv
