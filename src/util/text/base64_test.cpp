#include "util/text/base64.h"

#include <gtest/gtest.h>

namespace nv {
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

}  // namespace
}  // namespace nv
