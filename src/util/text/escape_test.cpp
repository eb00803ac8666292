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

}  // namespace
}  // namespace nv
