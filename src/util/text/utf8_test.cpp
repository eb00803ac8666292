/*
 * Tests the UTF-8 helpers against fixed byte strings: validation, what decoding returns, error
 * wording, lossy repair, encoding round trips and trimming. The decode and error cases fix the
 * maximal-ill-formed-subpart sizes that the lossy and error paths build on.
 */
#include "util/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nv {
namespace {

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA4\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  // 0xFF can never begin a UTF-8 sequence.
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Utf8, DecodeGivesCodePointOrMaximalIllFormedSubpart) {
  struct Case {
    std::string_view text;
    bool valid;
    std::size_t size;
    char32_t code_point;
  };
  // For each invalid case, size is the byte count of the maximal ill-formed subpart. For example,
  // E2 82 followed by the end or by an ASCII byte gives 2, while a lead byte whose second byte is
  // out of range gives 1.
  const Case kCases[] = {
      {"a", true, 1, 'a'},
      {"\xC3\xA9", true, 2, 0xE9},
      {"\xE2\x82\xAC", true, 3, 0x20AC},
      {"\xF0\x9F\x98\x80", true, 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", true, 4, 0x10FFFF},
      {"\x80", false, 1, 0},              // stray continuation byte
      {"\xC1\xBF", false, 1, 0},          // overlong lead
      {"\xE0\x9F\x80", false, 1, 0},      // overlong three-byte form
      {"\xED\xA0\x80", false, 1, 0},      // surrogate
      {"\xE2\x82", false, 2, 0},          // truncated after two bytes
      {"\xE2\x82x", false, 2, 0},         // cut by an ASCII byte
      {"\xF0\x9F\x98", false, 3, 0},      // truncated four-byte form
      {"\xF4\x90\x80\x80", false, 1, 0},  // past U+10FFFF
  };
  for (const auto& c : kCases) {
    const Utf8Char ch = decode_utf8(c.text, 0);
    EXPECT_EQ(ch.valid, c.valid) << c.text;
    EXPECT_EQ(ch.size, c.size) << c.text;
    // A code point is compared only for valid results.
    if (c.valid) {
      EXPECT_EQ(ch.code_point, c.code_point) << c.text;
    }
  }
}

TEST(Utf8, ErrorNamesTheFirstIllFormedSequence) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty when the text is valid
  };
  // The cases show that only a possible lead byte cut short by the end is called incomplete. A cut
  // inside the text, or an overlong or surrogate start, is called invalid.
  const Case kCases[] = {
      {"plain h\xC3\xA9", ""},
      {"x\x80y", "invalid utf-8 sequence of 1 bytes from index 1"},
      // A stray continuation byte is invalid wherever it stands, the end included.
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // value_or("") turns the nullopt of valid text into the empty expected string.
  for (const auto& c : kCases) {
    EXPECT_EQ(utf8_error(c.text).value_or(""), c.error) << c.text;
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // EF BF BD is the encoding of U+FFFD.
  const Case kCases[] = {
      {"", ""},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE6\x97 x", "\xEF\xBF\xBD x"},                       // truncated: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Whatever the input, the repaired text must itself pass utf8_error.
    EXPECT_EQ(utf8_error(utf8_lossy(c.in)), std::nullopt) << c.in;
  }
}

TEST(Utf8, EncodingRoundTrips) {
  // The values sit on both sides of each length boundary of 1, 2, 3 and 4 bytes (7F/80, 7FF/800,
  // FFFF/10000), plus the top code point 10FFFF.
  for (char32_t cp :
       {U'a', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string out;
    append_utf8(out, cp);
    const Utf8Char ch = decode_utf8(out, 0);
    EXPECT_TRUE(ch.valid);
    // Equal sizes show the encoder wrote no extra bytes after the character.
    EXPECT_EQ(ch.size, out.size());
    EXPECT_EQ(ch.code_point, cp);
  }
}

TEST(Utf8, UnicodeTrim) {
  // ASCII tab, newline, carriage return and space are in the White_Space set.
  EXPECT_EQ(trim_unicode(" \t\n a b \r"), "a b");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE and NEXT LINE are white space; ZERO WIDTH SPACE is not.
  EXPECT_EQ(trim_unicode("\xC2\xA0"
                         "x"
                         "\xE3\x80\x80"
                         "\xC2\x85"),
            "x");
  // U+200B falls outside 0x2000..0x200A, so it stays.
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B"
                         "x"),
            "\xE2\x80\x8B"
            "x");
  // The trailing space is trimmed, then the invalid 0xFF stops the trim.
  EXPECT_EQ(trim_unicode("\xFF "), "\xFF");
  // Text made only of white space trims to empty.
  EXPECT_EQ(trim_unicode("   "), "");
}

}  // namespace
}  // namespace nv
