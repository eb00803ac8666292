#include "util/text/case.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nv {
namespace {

TEST(PercentEncoding, UnreservedKeptEverythingElseEncoded) {
  EXPECT_EQ(percent_encode("Data Eng_1.x~-"), "Data%20Eng_1.x~-");
  EXPECT_EQ(percent_encode("a/b*c\xc3\xa9"), "a%2Fb%2Ac%C3%A9");
}

struct UpperCase {
  const char* in;
  const char* out;
};
void PrintTo(const UpperCase& c, std::ostream* os) {
  *os << '"' << c.in << '"';
}

class ToUpperUnicode : public ::testing::TestWithParam<UpperCase> {};

TEST_P(ToUpperUnicode, MapsEveryCharacter) {
  EXPECT_EQ(to_upper_unicode(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToUpperUnicode,
    ::testing::Values(
        // ASCII, text without case, and bytes that are not UTF-8
        UpperCase{"myorg_1.x", "MYORG_1.X"}, UpperCase{"ÉTÉ 42 ✓", "ÉTÉ 42 ✓"},
        UpperCase{"bad\xff", "BAD\xff"}, UpperCase{"\xc3(é", "\xc3(É"},
        // one character to one: Latin, Greek, Cyrillic, Georgian, Cherokee, Deseret
        UpperCase{"jörg é ÿ", "JÖRG É Ÿ"}, UpperCase{"ǆ ǅ", "Ǆ Ǆ"}, UpperCase{"ı ſ", "I S"},
        UpperCase{"µ ς σ ά", "Μ Σ Σ Ά"}, UpperCase{"\u0345", "Ι"}, UpperCase{"жёлтый", "ЖЁЛТЫЙ"},
        UpperCase{"ა", "Ა"}, UpperCase{"ꭰ", "Ꭰ"}, UpperCase{"𐐨", "𐐀"},
        // one character to several (escaped where an editor could compose the result)
        UpperCase{"straße", "STRASSE"}, UpperCase{"ﬁﬂ ﬀ ﬃ ﬄ ﬅ ﬆ", "FIFL FF FFI FFL ST ST"},
        UpperCase{"ŉ", "ʼN"}, UpperCase{"ǰ", "J̌"}, UpperCase{"ẖẗẘẙẚ", "H̱T̈W̊Y̊Aʾ"},
        UpperCase{"և ﬓﬔﬕﬖﬗ", "ԵՒ ՄՆՄԵՄԻՎՆՄԽ"},
        UpperCase{"\u0390 \u03B0 \u1FD2 \u1FD3 \u1FE2 \u1FE3",
                  "\u0399\u0308\u0301 \u03A5\u0308\u0301 \u0399\u0308\u0300 \u0399\u0308\u0301 "
                  "\u03A5\u0308\u0300 \u03A5\u0308\u0301"},
        UpperCase{"ὐὒὔὖ ῤ", "Υ̓Υ̓̀Υ̓́Υ̓͂ Ρ̓"},
        UpperCase{"\u1FB6 \u1FC6 \u1FD6 \u1FD7 \u1FE6 \u1FE7 \u1FF6",
                  "\u0391\u0342 \u0397\u0342 \u0399\u0342 \u0399\u0308\u0342 \u03A5\u0342 "
                  "\u03A5\u0308\u0342 \u03A9\u0342"},
        // with ypogegrammeni, and the capitals with prosgegrammeni
        UpperCase{"ᾳ ᾼ ῃ ῌ ῳ ῼ", "ΑΙ ΑΙ ΗΙ ΗΙ ΩΙ ΩΙ"}, UpperCase{"ᾲ ᾴ ᾷ", "ᾺΙ ΆΙ Α͂Ι"},
        UpperCase{"ῂ ῄ ῇ ῲ ῴ ῷ", "ῊΙ ΉΙ Η͂Ι ῺΙ ΏΙ Ω͂Ι"}, UpperCase{"ᾀ ᾈ ᾇ ᾏ", "ἈΙ ἈΙ ἏΙ ἏΙ"},
        UpperCase{"ᾐ ᾟ ᾠ ᾯ", "ἨΙ ἯΙ ὨΙ ὯΙ"}));

TEST(ToLowerUnicode, SpecialMappingsAndMalformedBytes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"AB\xFF" "C", "ab\xFF" "c"},  // a byte that is not UTF-8 stays as it is
      {"ДЖАВА", "джава"},
      {"\u0130", "i\u0307"},         // capital I with dot above: two characters
      {"ΟΔΟΣ ΣΑ", "οδος σα"},         // final sigma at the end of a word only
  };
  for (const auto& c : kCases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(LowercaseEquals, ComparesTheUnicodeLowerCaseWithAnAsciiWord) {
  EXPECT_TRUE(lowercase_equals("HtTpS", "https"));
  EXPECT_TRUE(lowercase_equals("\u212Aavo", "kavo"));  // KELVIN SIGN lowers to 'k'
  EXPECT_FALSE(lowercase_equals("https ", "https"));
  EXPECT_FALSE(lowercase_equals("http", "https"));
  EXPECT_FALSE(lowercase_equals("http\xFF", "http"));
  // DOTTED CAPITAL I lower-cases to two characters, never to plain 'i'.
  EXPECT_FALSE(lowercase_equals("P\xC4\xB0" "T", "pit"));
}

TEST(AsciiIequals, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("Content-Type", "Content-Typ"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII
}

}  // namespace
}  // namespace nv
