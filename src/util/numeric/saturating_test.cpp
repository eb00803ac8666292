/*
 * Table tests of saturating_add: unsigned values hold at the maximum, signed values at the limit
 * on the side they crossed, and compile-time checks confirm constexpr use on 8-bit types.
 */
#include "util/numeric/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace nv {
namespace {

constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(SaturatingAdd, UnsignedHoldsAtTheLargestValue) {
  struct Case {
    std::uint64_t a, b, sum;
  };
  const Case kCases[] = {
      {0, 0, 0},
      {1, 2, 3},
      {kU64Max - 1, 1, kU64Max},
      {kU64Max - 1, 2, kU64Max},
      {kU64Max, kU64Max, kU64Max},
  };
  for (const auto& c : kCases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(SaturatingAdd, SignedHoldsAtTheLimitOnTheSideItCrossed) {
  struct Case {
    std::int64_t a, b, sum;
  };
  // The last case, kI64Max + kI64Min, does not overflow and gives -1; a sum that fits is returned
  // unchanged.
  const Case kCases[] = {
      {5, -7, -2},
      {kI64Max - 1, 1, kI64Max},
      {kI64Max, 1, kI64Max},
      {1, kI64Max, kI64Max},
      {kI64Min + 1, -1, kI64Min},
      {kI64Min, -1, kI64Min},
      {-1, kI64Min, kI64Min},
      {kI64Max, kI64Min, -1},
  };
  for (const auto& c : kCases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

// 200 + 100 = 300 does not fit in 8 bits, so the result holds at 255.
static_assert(saturating_add<std::uint8_t>(200, 100) == 255);
// -200 is below -128 and b is negative, so the result holds at the minimum, not at 127.
static_assert(saturating_add<std::int8_t>(-100, -100) == -128);

}  // namespace
}  // namespace nv
