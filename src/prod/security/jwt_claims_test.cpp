#include "prod/security/jwt_claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/text/base64.h"
#include "testing/matchers.h"

namespace nv::security {
namespace {

using ::testing::AllOf;
using ::testing::Field;
using testing::IsIngestError;

using ::testing::HasSubstr;

TEST(JwtClaims, ReadsKnownMembersAndKeepsTheRest) {
  auto c = json::from_str<JwtClaims>(R"({"exp":1700000000,"other":[1,2]})");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->exp, 1700000000u);
  EXPECT_FALSE(c->iat);
  EXPECT_FALSE(c->iss);
  EXPECT_FALSE(c->sub);
  ASSERT_EQ(c->extra.size(), 1u);
  EXPECT_EQ(c->extra.at("other").kind, json::Found::Kind::Seq);

  auto all = json::from_str<JwtClaims>(R"({"exp":null,"iat":5,"iss":"i","sub":null,"x":1,"x":2})");
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_FALSE(all->exp);
  EXPECT_EQ(all->iat, 5u);
  EXPECT_EQ(all->iss, "i");
  EXPECT_FALSE(all->sub);
  EXPECT_EQ(json::from_str<JwtClaims>(R"({"exp":18446744073709551615})")->exp,
            18446744073709551615u);
}

TEST(JwtClaims, RefusesWrongTypesAndRepeats) {
  struct Case {
    std::string_view json, error;
  };
  const Case kCases[] = {
      {R"({"exp":-1})", "expected u64"},
      {R"({"exp":1.5})", "expected u64"},
      {R"({"exp":"1"})", "expected u64"},
      {R"({"iat":true})", "expected u64"},
      {R"({"exp":18446744073709551616})", "expected u64"},
      {R"({"exp":1,"exp":2})", "duplicate field `exp`"},
      {R"({"sub":"a","sub":"a"})", "duplicate field `sub`"},
      {R"({"iss":3})", "expected a string"},
      {R"([1])", "expected struct JwtClaims"},
      {R"({"exp":1} x)", "trailing characters"},
  };
  for (const auto& c : kCases) {
    auto got = json::from_str<JwtClaims>(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_THAT(got.error().to_string(), HasSubstr(c.error)) << c.json;
  }
}

std::string token(std::string_view header, std::string_view payload) {
  return base64url_encode(header) + "." + base64url_encode(payload) + ".c2ln";
}

TEST(DecodeJwtClaims, DecodesHeaderAndClaimsWithoutVerifying) {
  auto d = decode_jwt_claims(token(R"({"alg":"RS256","typ":"JWT"})", R"({"exp":42})"), "id");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->header.alg, "RS256");
  EXPECT_EQ(d->claims.exp, 42u);
  // An empty signature part still decodes: the signature is never looked at.
  auto unsigned_token = base64url_encode(R"({"alg":"none"})") + "." + base64url_encode("{}") + ".";
  EXPECT_TRUE(decode_jwt_claims(unsigned_token, "id"));
}

TEST(DecodeJwtClaims, RefusesMalformedTokensWithoutQuotingThem) {
  const std::string header = base64url_encode(R"({"alg":"RS256"})");
  const std::string kCases[] = {
      "onlyone.part",
      header + "." + base64url_encode(R"({"exp":1.5,"sig":"SECRET-PART"})") + ".sig",
      header + "." + base64url_encode(R"({"exp":"SECRET"})") + ".sig",
      "eyJhbGciOiJSUzI1NiJ9=." + base64url_encode("{}") + ".s",  // padded header
      header + "." + base64_encode(R"({"exp":12})") + ".s",      // padded payload
      header + "." + base64url_encode("{}").append("+") + ".s",  // standard alphabet
      base64url_encode(R"({"typ":"JWT"})") + "." + base64url_encode("{}") + ".s",  // no alg
      base64url_encode("not json") + "." + base64url_encode("{}") + ".s",
  };
  for (const auto& t : kCases) {
    auto got = decode_jwt_claims(t, "d.s.p.c");
    ASSERT_FALSE(got) << t;
    using E = errors::AuthTokenError;
    EXPECT_THAT(got, IsIngestError<E>(AllOf(
                         Field(&E::client_identifier, "d.s.p.c"),
                         Field(&E::message, ::testing::StartsWith("Failed to decode JWT token: ")),
                         Field(&E::message, ::testing::Not(HasSubstr("SECRET"))))));
  }
}

}  // namespace
}  // namespace nv::security
