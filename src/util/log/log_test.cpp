/*
 * Tests the logger from level names to finished lines. Records go through the NV_LOG_* macros into
 * a LogCapture, and the tests read them back through lines() and matching(). Cases that share one
 * capture call clear() first, so that a record of an earlier case is not counted. The tests check
 * the layout of a line, thread names, filtering by level, escaping of control characters, what
 * init_logger announces or warns, and that a disabled record evaluates none of its arguments.
 * init_logger sets the level for the whole process, so a test that changes it sets a known level
 * back afterwards.
 */
#include "util/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "util/log/log_capture.h"

namespace nv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The target carried by every record these tests write; a record shows it between the level and
// the line number.
constexpr std::string_view kTarget = "core::util::log_test";

// Only the five exact lower-case names select their own level. Upper case, a leading space, an
// empty string, the longer name "warning" and an absent name all fall back to Warn.
TEST(LogTest, LevelNamesAreExactLowerCaseElseWarn) {
  struct Case {
    std::optional<std::string_view> name;
    LogLevel level;
  };
  const Case kCases[] = {
      {"error", LogLevel::Error},     {"warn", LogLevel::Warn},    {"info", LogLevel::Info},
      {"debug", LogLevel::Debug},     {"trace", LogLevel::Trace},  {"INFO", LogLevel::Warn},
      {"", LogLevel::Warn},           {"warning", LogLevel::Warn}, {" info", LogLevel::Warn},
      {std::nullopt, LogLevel::Warn},
  };
  for (const auto& c : kCases) {
    // The streamed name labels a failing case, with "<absent>" standing for nullopt.
    EXPECT_EQ(parse_log_level(c.name), c.level) << (c.name ? *c.name : "<absent>");
  }
}

TEST(LogTest, LineLayoutHoldsTimeLevelTargetLineThreadAndMessage) {
  const std::string line =
      format_log_line(LogLevel::Warn, "core::prod::nv_client::nv_data_client", 42, "nv", "a | b");
  // Fields are split by " | ": a UTC time to the second ending in Z, the upper-case level, the
  // target with the line in parentheses, the thread name, then the message. The message "a | b"
  // keeps its own separator as text, so the pattern anchors with $ only after the whole message.
  const std::regex layout(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \| WARN \| core::prod::nv_client::nv_data_client \(42\) \| nv \| a \| b$)");
  EXPECT_TRUE(std::regex_match(line, layout)) << line;
}

TEST(LogTest, UnnamedThreadsShowThreadUnknownAndNamedOnesTheirName) {
  LogCapture capture;
  // join() makes the record written before the capture is read. A thread that never set a name
  // shows "thread_unknown".
  std::thread([] { NV_LOG_WARN(kTarget, "from an unnamed thread"); }).join();
  std::thread([] {
    // The record shows the whole name, including the part past 15 characters.
    set_thread_name("uploader-thread-name-longer-than-15");
    NV_LOG_WARN(kTarget, "from a named thread");
  }).join();
  auto unnamed = capture.matching("from an unnamed thread");
  auto named = capture.matching("from a named thread");
  // Each message must appear exactly once, so a doubled or lost record fails here.
  ASSERT_EQ(unnamed.size(), 1u);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_THAT(unnamed[0], HasSubstr(" | thread_unknown | from an unnamed thread"));
  EXPECT_THAT(named[0], HasSubstr(" | uploader-thread-name-longer-than-15 | from a named thread"));
}

TEST(LogTest, CaptureKeepsLinesAtItsLevelInOrder) {
  // This capture keeps Info and above, so the Debug record below must not appear among its lines.
  LogCapture capture(LogLevel::Info);
  // Holds the line of the NV_LOG_INFO call just below, which the record shows in parentheses after
  // the target.
  const int line = __LINE__ + 1;
  NV_LOG_INFO(kTarget, "IngestClient.clean_resources: done. client={}", "db.s.p.c");
  NV_LOG_DEBUG(kTarget, "too verbose for this capture");
  // The argument's braces are substituted as plain text and are not read again as a format string.
  NV_LOG_ERROR(kTarget, "body {}", R"({"a":"{}"})");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(fmt::format(" | INFO | core::util::log_test ({}) | ", line)));
  EXPECT_THAT(lines[0], HasSubstr("| IngestClient.clean_resources: done. client=db.s.p.c"));
  EXPECT_THAT(lines[1], HasSubstr(R"( | ERROR | core::util::log_test)"));
  EXPECT_THAT(lines[1], HasSubstr(R"( | body {"a":"{}"})"));  // braces reach the sink as text
  // clear() empties what was kept, so lines() comes back empty.
  capture.clear();
  EXPECT_TRUE(capture.lines().empty());
}

// Names passed as arguments must not split a record or send raw control bytes to the sink.
TEST(LogTest, ControlCharactersOfNamesAreEscapedAndTheRecordStaysOneLine) {
  LogCapture capture;
  struct Case {
    std::string name;
    std::string_view shown;
  };
  const Case kCases[] = {
      {std::string("ch\0nul", 6), R"(channel=ch\x00nul end)"},
      {"two\nlines", R"(channel=two\nlines end)"},
      {"cr\rtab\tdel\x7F", R"(channel=cr\rtab\tdel\x7F end)"},
      {"bell\x07" "esc\x1B", R"(channel=bell\x07esc\x1B end)"},
      // Backslashes and non-ASCII text are left as they are.
      {"back\\slash \\x41 \xC3\xA4", "channel=back\\slash \\x41 \xC3\xA4 end"},
      // Bytes that are not UTF-8 are shown by value, each byte of an ill-formed sequence.
      {"bad\xFF\xC3(\xE2\x80", R"(channel=bad\xFF\xC3(\xE2\x80 end)"},
      // Line and paragraph separators, NEXT LINE and the other C1 controls (CSI starts a
      // terminal's escape sequence) end or rewrite a line as much as a line feed does.
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", R"(channel=ls\u{2028}ps\u{2029} end)"},
      {"nel\xC2\x85"
       "csi\xC2\x9B"
       "31m pad\xC2\x80 apc\xC2\x9F",
       R"(channel=nel\u{85}csi\u{9b}31m pad\u{80} apc\u{9f} end)"},
      // The characters next to them are text.
      {"nbsp\xC2\xA0 ellipsis\xE2\x80\xA6", "channel=nbsp\xC2\xA0 ellipsis\xE2\x80\xA6 end"},
  };
  for (const auto& c : kCases) {
    // Each case starts from an empty capture, so lines()[0] is this case's record.
    capture.clear();
    NV_LOG_WARN(kTarget, "Channel.open: opened. channel={} end", c.name);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.shown));
    // Scans every byte of the record: nothing below 0x20 and no 0x7F. This holds even where the
    // expected substring matched.
    for (const char ch : lines[0]) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 && u != 0x7F) << "control byte " << int{u} << " in " << lines[0];
    }
  }
}

// init_logger writes one INFO record under the target "core" that names the level it chose. An
// unknown or absent name announces WARN.
TEST(LogTest, InitLoggerAnnouncesTheSelectedLevel) {
  LogCapture capture;
  struct Case {
    std::optional<std::string_view> name;
    std::string_view announced;
  };
  const Case kCases[] = {
      {"trace", "TRACE"}, {"info", "INFO"}, {"INFO", "WARN"}, {std::nullopt, "WARN"}};
  for (const auto& c : kCases) {
    capture.clear();
    init_logger(c.name);
    // Only the announcement is matched, so the extra warning about an unknown name does not change
    // the count.
    auto lines = capture.matching("Logger initialized with level: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" | INFO | core ("));
    EXPECT_THAT(lines[0],
                HasSubstr(fmt::format("| Logger initialized with level: {}", c.announced)));
  }
}

// A name that is present but unknown gives exactly one WARN record. A known name or an absent one
// gives none.
TEST(LogTest, InitLoggerWarnsOfALevelNameItDoesNotKnow) {
  LogCapture capture;
  const std::pair<std::optional<std::string_view>, bool> kCases[] = {
      {"DEBUG", true}, {"", true}, {"verbose\n", true}, {"warn", false}, {"debug", false},
      {std::nullopt, false}};
  for (const auto& [name, warned] : kCases) {
    capture.clear();
    init_logger(name);
    auto lines = capture.matching("Unknown log level ");
    ASSERT_EQ(lines.size(), warned ? 1u : 0u) << name.value_or("(none)");
    if (warned) {
      EXPECT_THAT(lines[0], HasSubstr(" | WARN | core ("));
      EXPECT_THAT(lines[0],
                  HasSubstr(fmt::format("Unknown log level {:?}: logging at WARN", *name)));
    }
  }
  // Sets the level back to warn, the level an absent name selects, so that later tests do not
  // start at debug.
  init_logger("warn");
}

// The level is error, so the debug macro skips formatting and evaluating its arguments: costly()
// never runs.
TEST(LogTest, DisabledRecordsAreNotFormatted) {
  init_logger("error");
  int evaluated = 0;
  auto costly = [&] { return ++evaluated; };
  NV_LOG_DEBUG(kTarget, "value {}", costly());
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(log_enabled(LogLevel::Warn));
  EXPECT_TRUE(log_enabled(LogLevel::Error));
  {
    LogCapture capture(LogLevel::Debug);
    EXPECT_TRUE(log_enabled(LogLevel::Debug));
    NV_LOG_DEBUG(kTarget, "value {}", costly());
    // The enabled call evaluates costly() exactly once, so the record reads "value 1".
    EXPECT_EQ(evaluated, 1);
    EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("| value 1")));
  }
  EXPECT_FALSE(log_enabled(LogLevel::Debug));
}

}  // namespace
}  // namespace nv
