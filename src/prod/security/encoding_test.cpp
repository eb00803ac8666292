#include "prod/security/encoding.h"

#include <gtest/gtest.h>

namespace nv::security {
namespace {

TEST(Base64, StandardAndUrlSafeForms) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64url_decode(c.url), std::string(c.bytes));
  }
}

TEST(Base64, UrlDecodeRefusesPaddingAndStandardAlphabet) {
  for (std::string_view bad : {"Zg==", "Zm8=", "+//+", "Z", "Zm9v!", "Zm 9v"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

TEST(PercentEncoding, UnreservedKeptEverythingElseEncoded) {
  EXPECT_EQ(percent_encode("Data Eng_1.x~-"), "Data%20Eng_1.x~-");
  EXPECT_EQ(percent_encode("a/b*c\xc3\xa9"), "a%2Fb%2Ac%C3%A9");
}

TEST(ToUpperUnicode, FullMapping) {
  EXPECT_EQ(to_upper_unicode("myorg_1.x"), "MYORG_1.X");
  EXPECT_EQ(to_upper_unicode("j\xc3\xb6rg stra\xc3\x9f"
                             "e"),
            "J\xc3\x96RG STRASSE");
  EXPECT_EQ(to_upper_unicode("bad\xff"), "BAD\xff");
}

}  // namespace
}  // namespace nv::security
