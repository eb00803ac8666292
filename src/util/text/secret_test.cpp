#include "util/text/secret.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nv
