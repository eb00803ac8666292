#include "util/text/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nv {
namespace {

TEST(EscapeForLog, EscapesWhatCouldEndOrForgeALineAndKeepsTheRest) {
  // Each text beside the form a log line shows it in.
  const std::pair<std::string, std::string> kCases[] = {
      {"plain text", "plain text"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"back\\slash", "back\\\\slash"},
      {"\"quoted\"", "\"quoted\""},
      {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31m del\x7f", "esc\\x1B[31m del\\x7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      // Bytes that are not UTF-8 by value; separators and C1 controls by code point.
      {"bad\xFF\xC3(", "bad\\xFF\\xC3("},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
      {"nel\xC2\x85"
       "csi\xC2\x9B",
       "nel\\u{85}csi\\u{9b}"},
  };
  for (const auto& [text, logged] : kCases) EXPECT_EQ(escape_for_log(text), logged) << text;
}

TEST(EscapeForLog, CutsALongTextAtACharacterBoundary) {
  const std::string text = std::string(kMaxLoggedPeerText - 1, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(escape_for_log(text), std::string(kMaxLoggedPeerText - 1, 'a') + "... (" +
                                      std::to_string(text.size()) + " bytes in total)");
}

// A secret's text is written into a buffer of its final size, taken from json_escaped_size():
// the two must agree on every kind of character.
TEST(JsonEscape, TheSizeIsWhatIsWritten) {
  const std::pair<std::string, std::string> kCases[] = {
      {"plain", "plain"},
      {"", ""},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\t\n\r\b\f", "\\t\\n\\r\\b\\f"},
      {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"caf\xC3\xA9 \xE2\x80\xA8", "caf\xC3\xA9 \xE2\x80\xA8"},
      {"bad \xff end", "bad \xEF\xBF\xBD end"},
  };
  for (const auto& [text, escaped] : kCases) {
    std::string out = "[";
    append_json_escaped(out, text);
    EXPECT_EQ(out, "[" + escaped) << text;
    EXPECT_EQ(json_escaped_size(text), escaped.size()) << text;
  }
}

}  // namespace
}  // namespace nv
