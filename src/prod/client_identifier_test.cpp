/*
 * Checks the text form of ClientIdentifier through to_string, the fmt formatter and fmt_display.
 * Also checks that each identity built without an id draws its own version-4 UUID, which equality
 * then tells apart.
 */
#include "prod/client_identifier.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "util/text/uuid.h"

namespace nv {
namespace {

using ::testing::MatchesRegex;

// Lowercase hex in 8-4-4-4-12 groups, with version digit 4 and variant digit 8, 9, a or b.
constexpr const char* kUuidV4 =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

TEST(ClientIdentifierTest, TextFormJoinsTheFourNamesWithDots) {
  struct Case {
    ClientIdentifier id;
    std::string text;
  };
  // The second case keeps the dot inside "MY.DB" as is. The last case shows that the client id
  // never enters the text, since four empty names give just three dots.
  const Case cases[] = {
      {{"DB1", "PUBLIC", "MY_PIPE", "c1"}, "DB1.PUBLIC.MY_PIPE.c1"},
      {{"MY.DB", "PUBLIC", "MY_PIPE", "c1"}, "MY.DB.PUBLIC.MY_PIPE.c1"},
      {{"DB1", "", "MY_PIPE", ""}, "DB1..MY_PIPE."},
      {{"", "", "", "", "id"}, "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text);
    EXPECT_EQ(fmt::format("client={}", c.id), "client=" + c.text);
    std::string out = "x ";
    c.id.fmt_display(out);
    EXPECT_EQ(out, "x " + c.text);
  }
}

TEST(ClientIdentifierTest, EachIdentityDrawsItsOwnClientId) {
  const ClientIdentifier a{"DB1", "PUBLIC", "MY_PIPE", "c1"};
  const ClientIdentifier b{"DB1", "PUBLIC", "MY_PIPE", "c1"};
  EXPECT_THAT(a.client_id, MatchesRegex(kUuidV4));
  EXPECT_NE(a.client_id, b.client_id);
  EXPECT_EQ(a.to_string(), b.to_string());
  EXPECT_NE(a, b);

  const ClientIdentifier given{"DB1", "PUBLIC", "MY_PIPE", "c1", "fixed"};
  EXPECT_EQ(given.client_id, "fixed");
  EXPECT_EQ(given, given);
}

TEST(UuidTest, FreshVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_THAT(id, MatchesRegex(kUuidV4));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace nv
