/*
 * Checks both Base64 forms against fixed vectors, that URL-safe decoding refuses padded,
 * standard-alphabet, lone-character and foreign-symbol text, and that strict decoding takes back
 * each padded encoding but refuses each malformed input with an exact error message.
 */
#include "util/text/base64.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

TEST(Base64, StandardAndUrlSafeForms) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  // The last bytes encode to symbols 62 and 63 only (62, 63, 63, 62), so it is the one case where
  // the two alphabets differ.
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

TEST(Base64, StrictDecodeTakesOnlyCanonicalPaddedText) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xfb\xff\xfe"}) {
    auto decoded = base64_decode_strict(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << bytes;
    EXPECT_EQ(std::string_view(*decoded), bytes);
  }
  struct Case {
    std::string_view text, error;
  };
  // "QUJDRA=A" has no trailing '=', so decoding stops at the '=' at offset 6. "QR==" leaves 4
  // bits, 0001, after the byte 'A', so it is not canonical.
  const Case kCases[] = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"QUJDR", "Invalid input length"},
      {"QUJD*EFG", "Invalid symbol at offset 4"},
      {"QUJD-EFG", "Invalid symbol at offset 4"},  // the URL-safe alphabet is not taken
      {"QUJDRA=A", "Invalid padding"},
      {"====", "Invalid padding"},
      {"QR==", "Invalid last symbol at offset 1"},  // stray bits: not canonical
      {"Zm9=", "Invalid last symbol at offset 2"},
  };
  for (const auto& c : kCases) {
    auto decoded = base64_decode_strict(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace nv
