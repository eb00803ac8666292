/*
 * Checks both lookups of enum_names.h against a table whose two names differ in case, at compile
 * time through static_assert and at run time.
 */
#include "util/log/enum_names.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

enum class Shade { Light, Dark, Unlisted };

// Shade::Unlisted has no entry, so it exercises the fallback.
constexpr EnumName<Shade> kShades[] = {{Shade::Light, "light"}, {Shade::Dark, "DARK"}};

TEST(EnumNames, NamesListedValuesAndFallsBackForOthers) {
  static_assert(enum_name(kShades, Shade::Dark, "?") == "DARK");
  EXPECT_EQ(enum_name(kShades, Shade::Light, "?"), "light");
  EXPECT_EQ(enum_name(kShades, Shade::Unlisted, "?"), "?");
  // A value cast from 7 is not listed, so the fallback given, here "light", is returned.
  EXPECT_EQ(enum_name(kShades, static_cast<Shade>(7), "light"), "light");
}

TEST(EnumNames, ReadsOnlyTheExactName) {
  static_assert(enum_value(kShades, "light") == Shade::Light);
  EXPECT_EQ(enum_value(kShades, "DARK"), Shade::Dark);
  // Matching is exact: a different case or a trailing space already makes the lookup fail.
  EXPECT_EQ(enum_value(kShades, "dark"), std::nullopt);
  EXPECT_EQ(enum_value(kShades, "light "), std::nullopt);
  EXPECT_EQ(enum_value(kShades, ""), std::nullopt);
}

}  // namespace
}  // namespace nv
