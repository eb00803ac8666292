#include "util/text/secret.h"

#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
}  // namespace nv
