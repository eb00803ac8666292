#include "prod/security/pat.h"

#include <gtest/gtest.h>

#include "util/runtime/runtime.h"

namespace nv {
namespace {

const ClientIdentifier kId("db", "sc", "pipe", "cl");

TEST(PATManager, HandsOutTheTokenUnchangedAndAgainOnRefresh) {
  Config c;
  c.personal_access_token = "pat-token\n";
  auto m = PATManager::create(kId, c);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->get_token(), "pat-token\n");
  EXPECT_EQ((*m)->auth_type(), AuthorizationType::PAT);
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt);
  EXPECT_EQ(block_on((*rt)->handle(), (*m)->refresh_auth_token(RefreshKick{"a", "401", "x"})),
            "pat-token\n");
  EXPECT_TRUE((*m)->shutdown());
}

TEST(PATManager, RefusesABlankToken) {
  for (std::string blank : {"", "   ", "\t\n", "\xe3\x80\x80"}) {
    Config c;
    c.personal_access_token = blank;
    auto m = PATManager::create(kId, c);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "Fail to create authorization token for db.sc.pipe.cl with error=PAT token is empty");
  }
}

}  // namespace
}  // namespace nv
