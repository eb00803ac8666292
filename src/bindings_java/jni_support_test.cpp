// The conversions of the Java front end that need no JVM: modified UTF-8 both ways, the timeout
// argument, Java array lengths, the range text of callback errors and the status record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings_common/ingest_result.h"
#include "bindings_java/java_futures_callback.h"
#include "bindings_java/jni_support.h"
#include "bindings_java/status_json.h"

namespace nv::jni {
namespace {

// Each case pairs modified UTF-8 input with the standard UTF-8 it must decode to, or nullopt where
// decoding must be refused. Refused input covers unpaired surrogates, overlong and truncated
// sequences, and the four-byte form that Java never writes.
TEST(ModifiedUtf8, DecodesJavaStringBytes) {
  struct Case {
    std::string modified;
    std::optional<std::string> utf8;
  };
  const Case kCases[] = {
      {"abc", "abc"},
      {"", ""},
      {"\xC0\x80", std::string("\0", 1)},                      // NUL as Java writes it
      {"\xC3\xA4", "\xC3\xA4"},                                // two-byte form
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                        // three-byte form
      {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},        // surrogate pair of U+1F600
      {"\xED\xA0\x80", std::nullopt},                          // lone high surrogate
      {"\xED\xB0\x80", std::nullopt},                          // lone low surrogate
      {"\xED\xA0\x80x", std::nullopt},                         // high surrogate, then no low one
      {"\xF0\x9F\x98\x80", std::nullopt},                      // four-byte form is not Java's
      {"\xC1\x81", std::nullopt},                              // overlong
      {"\xE2\x82", std::nullopt},                              // truncated
  };
  // PrintToString puts the failing input into the message, since the raw byte strings are hard to
  // tell apart otherwise.
  for (const auto& c : kCases) {
    EXPECT_EQ(modified_utf8_to_utf8(c.modified), c.utf8) << testing::PrintToString(c.modified);
  }
}

// Encoding never fails. Input that is not valid UTF-8 comes out as replacement characters, one per
// byte that cannot start or continue a sequence, as the three-byte surrogate case shows.
TEST(ModifiedUtf8, EncodesTextForNewStringUtf) {
  struct Case {
    std::string utf8;
    std::string modified;
  };
  const Case kCases[] = {
      {"abc", "abc"},
      {std::string("a\0b", 3), "a\xC0\x80" "b"},
      {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xFF", "\xEF\xBF\xBD"},          // not UTF-8: the replacement character
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate is not UTF-8
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(utf8_to_modified_utf8(c.utf8), c.modified) << testing::PrintToString(c.utf8);
    // The round trip is checked only for valid UTF-8 inputs. The two invalid ones encode to
    // replacement characters, so decoding them would not give the input back.
    if (c.utf8 != "\xFF" && c.utf8 != "\xED\xA0\x80") {
      EXPECT_EQ(modified_utf8_to_utf8(c.modified), c.utf8);
    }
  }
}

// Zero means no limit (nullopt), and 7 becomes seven seconds held as nanoseconds. A negative value
// is refused with an InvalidArgument that names the argument and quotes the value.
TEST(TimeoutArg, ZeroIsNoLimitNegativeIsRefused) {
  EXPECT_EQ(timeout_arg(0).value(), std::nullopt);
  EXPECT_EQ(timeout_arg(7).value(), std::optional<std::chrono::nanoseconds>(std::chrono::seconds(7)));
  auto refused = timeout_arg(-1);
  ASSERT_FALSE(refused);
  const auto* arg = refused.error().get_if<errors::InvalidArgument>();
  ASSERT_NE(arg, nullptr);
  EXPECT_EQ(arg->argument_name, "timeout_in_seconds");
  EXPECT_EQ(arg->message, "Invalid timeout_in_seconds: -1");
  // The refusal must carry a source error, and its message is the one an integral range conversion
  // reports. A plain sign check that sets no source would fail here.
  ASSERT_NE(arg->source, nullptr);
  EXPECT_EQ(arg->source->message(), "out of range integral type conversion attempted");
}

// The bound is 2147483647, Java's largest int. One past it is a Fatal error, not an argument
// error, and its display text must contain the refused length.
TEST(JavaArrayLength, LargestSignedIntIsTheLimit) {
  EXPECT_EQ(java_array_length(0).value(), 0);
  EXPECT_EQ(java_array_length(2'147'483'647ULL).value(), 2'147'483'647);
  auto refused = java_array_length(2'147'483'648ULL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Fatal);
  EXPECT_NE(refused.error().fmt_display().find("2147483648"), std::string::npos);
}

// Values are joined with ", " in the order given, and duplicates are kept: {3, 5, 9, 9} gives "[3,
// 5, 9, 9]". An empty input still gives the brackets.
TEST(RangesText, ListsTheValuesInOrder) {
  const std::vector<std::int64_t> ranges = {3, 5, 9, 9};
  EXPECT_EQ(ranges_text(ranges), "[3, 5, 9, 9]");
  EXPECT_EQ(ranges_text({}), "[]");
}

// Every one of the fifteen members must appear in order. Unset optionals are written as null, not
// left out. The quote in channel_name is escaped, created_on_ms keeps its sign at -1, and
// last_refreshed_on_ms at the uint64 maximum is printed in full.
TEST(StatusJson, FifteenMembersInOrderWithNulls) {
  ChannelStatus s;
  s.database_name = "d";
  s.schema_name = "s";
  s.pipe_name = "p";
  s.channel_name = "c\"1";
  s.status_code = "SUCCESS";
  s.last_committed_offset_token = "42";
  s.created_on_ms = -1;
  s.rows_inserted = 10;
  s.rows_parsed = 11;
  s.rows_error_count = 1;
  s.last_error_timestamp_ms = 5;
  s.last_refreshed_on_ms = 18'446'744'073'709'551'615ULL;
  const std::string text =
      ingest_result_ok_record([&](json::Writer& w) { write_channel_status(w, s); });
  EXPECT_EQ(text,
            R"({"Ok":{"database_name":"d","schema_name":"s","pipe_name":"p","channel_name":"c\"1",)"
            R"("status_code":"SUCCESS","last_committed_offset_token":"42","created_on_ms":-1,)"
            R"("rows_inserted":10,"rows_parsed":11,"rows_error_count":1,)"
            R"("last_error_offset_upper_bound":null,"last_error_message":null,)"
            R"("last_error_timestamp_ms":5,"norvane_avg_processing_latency_ms":null,)"
            R"("last_refreshed_on_ms":18446744073709551615}})");
  // An empty map still writes the channel_statuses key, holding an empty object.
  const std::string batch = ingest_result_ok_record(
      [&](json::Writer& w) { write_channel_status_batch(w, ChannelStatusMap{}); });
  EXPECT_EQ(batch, R"({"Ok":{"channel_statuses":{}}})");
}

}  // namespace
}  // namespace nv::jni
