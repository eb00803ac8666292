/*
 * Checks percent_encode on unreserved and reserved bytes, and to_upper_unicode on ASCII, non-ASCII
 * letters, sharp s expanding to SS, and a byte that is not UTF-8, which is kept as it is.
 */
#include "prod/security/encoding.h"

#include <gtest/gtest.h>

namespace nv::security {
namespace {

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
