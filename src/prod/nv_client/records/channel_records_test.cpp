/*
 * Checks how the channel, insert, drop, telemetry and error-answer records read the service's
 * JSON. It covers object and positional array forms, unknown members being skipped, optional
 * members that are absent or null, and the exact refusal text for wrong types, missing or
 * duplicate members, bad lengths and trailing input. Each refusal is compared whole through
 * error_of, and at pairs a message with the part of the body read before reading stopped. kStatus
 * is the one full status the tests change: status_with swaps one member's value, and upto cuts a
 * body just past that value.
 */
#include "prod/nv_client/records/channel_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "prod/nv_client/records/api_error_response.h"
#include "testing/json_refusal.h"

namespace nv {
namespace {

using testing::at;
using testing::error_of;

// A full status with every member in declaration order, nulls in two optional members, and an
// unknown member, last_refreshed_on_ms, whose nested object-and-array value must be skipped rather
// than refused.
const std::string kStatus =
    R"({"database_name":"db","schema_name":"sc","pipe_name":"p","channel_name":"ch",)"
    R"("channel_status_code":"SUCCESS","last_committed_offset_token":"41","created_on_ms":1,)"
    R"("rows_inserted":2,"rows_parsed":3,"rows_error_count":4,"last_error_offset_upper_bound":null,)"
    R"("last_error_message":"boom","last_error_timestamp_ms":5,)"
    R"("norvane_avg_processing_latency_ms":null,"last_refreshed_on_ms":{"x":[1,2]}})";

// The status with one member's value replaced.
std::string status_with(std::string_view key, std::string_view value) {
  // The search includes the quotes and colon, so the key matches only as a member name. The value
  // starts key.size()+3 characters on (two quotes and one colon) and ends at the next comma or
  // brace. Example: for rows_inserted the 2 sits 16 characters past the opening quote and is
  // replaced up to the following comma. The key must be present, and its value must be free of ','
  // and '}', which rules out last_refreshed_on_ms.
  std::string b = kStatus;
  auto k = b.find("\"" + std::string(key) + "\":");
  auto v = k + key.size() + 3;
  auto end = b.find_first_of(",}", v);
  return b.replace(v, end - v, value);
}
// Uses the same arithmetic as status_with, plus the new value's length, so the prefix ends right
// after that value, where its refusal is expected to land.
std::string upto(const std::string& body, std::string_view key, std::string_view value) {
  auto k = body.find("\"" + std::string(key) + "\":");
  return body.substr(0, k + key.size() + 3 + value.size());
}

TEST(ChannelStatus, ReadsObjectAndArrayForms) {
  auto s = json::from_str<NvChannelStatus>(kStatus);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->database_name, "db");
  EXPECT_EQ(s->schema_name, "sc");
  EXPECT_EQ(s->pipe_name, "p");
  EXPECT_EQ(s->channel_name, "ch");
  EXPECT_EQ(s->channel_status_code, "SUCCESS");
  EXPECT_EQ(s->last_committed_offset_token, "41");
  EXPECT_EQ(s->created_on_ms, 1);
  EXPECT_EQ(s->rows_inserted, 2);
  EXPECT_EQ(s->rows_parsed, 3);
  EXPECT_EQ(s->rows_error_count, 4);
  // A JSON null in an optional member reads as nullopt, not as a refusal.
  EXPECT_EQ(s->last_error_offset_upper_bound, std::nullopt);
  EXPECT_EQ(s->last_error_message, "boom");
  EXPECT_EQ(s->last_error_timestamp_ms, 5);
  EXPECT_EQ(s->norvane_avg_processing_latency_ms, std::nullopt);

  // The array form is positional: exactly 14 elements in member order, so the null at index 5
  // leaves last_committed_offset_token empty and index 9 lands in rows_error_count.
  auto arr = json::from_str<NvChannelStatus>(
      R"(["db","sc","p","ch","SUCCESS",null,1,2,3,4,null,null,null,null])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->last_committed_offset_token, std::nullopt);
  EXPECT_EQ(arr->rows_error_count, 4);
  EXPECT_EQ(arr->last_error_message, std::nullopt);
}

// A negative count, time or latency is a malformed status: refused, never passed on.
TEST(ChannelStatus, NegativeCountsAreRefused) {
  for (std::string_view member : {"created_on_ms", "rows_inserted", "rows_parsed",
                                  "rows_error_count", "last_error_timestamp_ms",
                                  "norvane_avg_processing_latency_ms"}) {
    // Both values are valid i64 values, the second being the minimum, so the refusal comes from
    // the sign rule and not from overflow.
    for (std::string_view value : {"-1", "-9223372036854775808"}) {
      const std::string body = status_with(member, value);
      auto r = json::from_str<NvChannelStatus>(body);
      ASSERT_FALSE(r) << body;
      EXPECT_NE(r.error().to_string().find(fmt::format(
                    "invalid value: integer `{}` for `{}`, expected zero or more", value, member)),
                std::string::npos)
          << r.error().to_string();
    }
  }
  auto zero = json::from_str<NvChannelStatus>(status_with("rows_inserted", "0"));
  ASSERT_TRUE(zero) << zero.error().to_string();
  EXPECT_EQ(zero->rows_inserted, 0);
}

TEST(ChannelStatus, Refusals) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Removes two required members. Only schema_name, the first of them, is named, and only after
  // the whole object has been read.
  std::string lacking = kStatus;
  for (std::string_view member : {R"("schema_name":"sc",)", R"("rows_parsed":3,)"})
    lacking.replace(lacking.find(member), member.size(), "");
  std::string renamed = kStatus;
  // 14 is the length of "channel_name" with its quotes. Names match case-sensitively, so the
  // renamed key is skipped as unknown and channel_name counts as missing.
  renamed.replace(renamed.find("\"channel_name\""), 14, "\"Channel_name\"");
  // A duplicate is refused at its second key, before that key's value is read.
  const std::string twice_prefix = R"({"channel_name":"ch","channel_name")";
  const std::string arr13 = R"(["db","sc","p","ch","SUCCESS",null,1,2,3,4,null,null,null])";
  // One member's value replaced by one the record refuses: reading stops just past that value.
  auto refused_value = [](std::string_view key, std::string_view value, std::string_view error) {
    const std::string body = status_with(key, value);
    return Case{body, at(error, upto(body, key, value))};
  };
  // Strings, floats and null are never coerced to integers. 1e3 is refused as a float even though
  // its value is whole, and 2^63 is one past the i64 range. Integers are not coerced to strings
  // either.
  const Case kCases[] = {
      {lacking, at("missing field `schema_name`", lacking)},
      {twice_prefix + R"(:"ch"})", at("duplicate field `channel_name`", twice_prefix)},
      {renamed, at("missing field `channel_name`", renamed)},
      refused_value("rows_inserted", "\"5\"", "invalid type: string \"5\", expected i64"),
      refused_value("rows_inserted", "5.0", "invalid type: floating point `5.0`, expected i64"),
      refused_value("rows_inserted", "1e3", "invalid type: floating point `1000.0`, expected i64"),
      refused_value("rows_inserted", "9223372036854775808",
                    "invalid value: integer `9223372036854775808`, expected i64"),
      refused_value("created_on_ms", "null", "invalid type: null, expected i64"),
      refused_value("channel_status_code", "7", "invalid type: integer `7`, expected a string"),
      refused_value("last_error_timestamp_ms", "\"5\"", "invalid type: string \"5\", expected i64"),
      {arr13, at("invalid length 13, expected struct NvChannelStatus with 14 elements", arr13)},
      {"true", at("invalid type: boolean `true`, expected struct NvChannelStatus", "true")},
  };
  for (const auto& c : kCases) EXPECT_EQ(error_of<NvChannelStatus>(c.body), c.error) << c.body;
}

TEST(ChannelResponses, SingleFieldRecords) {
  struct Case {
    std::string body;
    std::string result;  // "ok" or the full refusal
  };
  {
    // The drop result's only member is optional, so {} and [null] both read. An empty array is
    // still refused because the array form needs exactly one element, and an empty body gets the
    // reader's own line and column text.
    const Case kCases[] = {
        {"{}", "ok"},
        {"[null]", "ok"},
        {R"(["t"])", "ok"},
        {"[]", at("invalid length 0, expected struct NvDropChannelResult with 1 element", "[]")},
        {R"(["a","b"])", at("trailing characters", R"(["a",")")},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"last_committed_offset_token":5})",
         at("invalid type: integer `5`, expected a string", R"({"last_committed_offset_token":5)")},
    };
    for (const auto& c : kCases)
      EXPECT_EQ(error_of<NvDropChannelResult>(c.body), c.result) << c.body;
    EXPECT_EQ(NvDropChannelResult::parse(R"(["t"])")->last_committed_offset_token, "t");
    EXPECT_EQ(NvDropChannelResult::parse("{}")->last_committed_offset_token, std::nullopt);
  }
  {
    // The unknown member nests arrays and objects and is skipped whole.
    const std::string nested = R"({"next_continuation_token":"n1","extra":{"a":[1,{"b":null}]}})";
    // Unlike the drop result, the continuation token is required and must be a string, so null and
    // absence are both refused. Trailing white space is allowed, but a second JSON value is
    // refused at its first character.
    const Case kCases[] = {
        {nested, "ok"},
        {R"({"next_continuation_token":null})",
         at("invalid type: null, expected a string", R"({"next_continuation_token":null)")},
        {"{}", at("missing field `next_continuation_token`", "{}")},
        {"[]", at("invalid length 0, expected struct NvInsertRowsResponse with 1 element", "[]")},
        {nested + "\n", "ok"},
        {nested + R"({"next_continuation_token":"n2"})", at("trailing characters", nested + "{")},
    };
    for (const auto& c : kCases)
      EXPECT_EQ(error_of<NvInsertRowsResponse>(c.body), c.result) << c.body;
    EXPECT_EQ(NvInsertRowsResponse::parse(nested)->next_continuation_token, "n1");
    // The fragments answer follows the same rules as the insert answer, while its refusals name
    // its own record.
    EXPECT_EQ(NvFileFragmentsResponse::parse(nested)->next_continuation_token, "n1");
    EXPECT_EQ(error_of<NvFileFragmentsResponse>("1"),
              at("invalid type: integer `1`, expected struct NvFileFragmentsResponse", "1"));
    EXPECT_EQ(error_of<NvFileFragmentsResponse>("[]"),
              at("invalid length 0, expected struct NvFileFragmentsResponse with 1 element", "[]"));
  }
}

TEST(ChannelResponses, OpenChannelAndBatchStatus) {
  // The nested status is read by NvChannelStatus's own rules, so the unknown member inside kStatus
  // is accepted here too.
  auto open = NvOpenChannelResult::parse(R"({"next_continuation_token":"c","channel_status":)" +
                                         kStatus + "}");
  ASSERT_TRUE(open) << open.error().to_string();
  EXPECT_EQ(open->next_continuation_token, "c");
  EXPECT_EQ(open->channel_status.channel_name, "ch");
  EXPECT_EQ(error_of<NvOpenChannelResult>(R"({"next_continuation_token":"c"})"),
            at("missing field `channel_status`", R"({"next_continuation_token":"c"})"));
  EXPECT_EQ(
      error_of<NvOpenChannelResult>(R"(["c"])"),
      at("invalid length 1, expected struct NvOpenChannelResult with 2 elements", R"(["c"])"));

  // The batch names ch twice: first with rows_inserted 1, then as the unchanged kStatus with 2.
  // The map keeps the later status and ends with two entries, not three.
  const std::string other = status_with("channel_name", "\"other\"");
  auto batch = NvChannelStatusBatchResponse::parse(
      R"({"channel_statuses":{"ch":)" + status_with("rows_inserted", "1") + R"(,"other":)" + other +
      R"(,"ch":)" + kStatus + "}}");
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->channel_statuses.size(), 2u);
  EXPECT_EQ(batch->channel_statuses.at("ch").rows_inserted, 2);  // the later one
  EXPECT_EQ(batch->channel_statuses.at("other").channel_name, "other");
  // The debug text lists the map in key order, ch before other, and shows each status in its own
  // debug text.
  EXPECT_EQ(batch->fmt_debug(), R"(NvChannelStatusBatchResponse { channel_statuses: {"ch": )" +
                                    batch->channel_statuses.at("ch").fmt_debug() +
                                    R"(, "other": )" +
                                    batch->channel_statuses.at("other").fmt_debug() + "} }");
  EXPECT_EQ(NvChannelStatusBatchResponse{}.fmt_debug(),
            "NvChannelStatusBatchResponse { channel_statuses: {} }");

  auto empty = NvChannelStatusBatchResponse::parse(R"({"channel_statuses":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->channel_statuses.empty());
  // The map may be empty but not null or an array. The array is refused at its opening bracket,
  // before any element is read.
  EXPECT_EQ(error_of<NvChannelStatusBatchResponse>(R"({"channel_statuses":null})"),
            at("invalid type: null, expected a map", R"({"channel_statuses":null)"));
  EXPECT_EQ(error_of<NvChannelStatusBatchResponse>(R"({"channel_statuses":[]})"),
            at("invalid type: sequence, expected a map", R"({"channel_statuses":)"));
  EXPECT_EQ(error_of<NvChannelStatusBatchResponse>("{}"),
            at("missing field `channel_statuses`", "{}"));
  // One bad status fails the whole answer.
  const std::string bad_prefix = R"({"channel_statuses":{"ch":)" + kStatus + R"(,"x":{})";
  EXPECT_EQ(error_of<NvChannelStatusBatchResponse>(bad_prefix + "}}"),
            at("missing field `database_name`", bad_prefix));
}

TEST(ChannelResponses, Telemetry) {
  // An empty data string is accepted, and code and message, when absent, print as None.
  auto t = TelemetryResponse::parse(R"({"data":"","success":false})");
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->data, "");
  EXPECT_FALSE(t->success);
  EXPECT_EQ(t->code, std::nullopt);
  EXPECT_EQ(t->message, std::nullopt);
  EXPECT_EQ(t->fmt_debug(),
            R"(TelemetryResponse { data: "", code: None, message: None, success: false })");

  // The debug text escapes the quote and newline in data as the body wrote them, and wraps present
  // optionals in Some(...).
  auto full =
      TelemetryResponse::parse(R"({"data":"d\"q\n","code":"200","message":"ok","success":true})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(
      full->fmt_debug(),
      R"(TelemetryResponse { data: "d\"q\n", code: Some("200"), message: Some("ok"), success: true })");
  EXPECT_EQ(fmt::format("{}", *full), full->fmt_debug());

  // Nothing is coerced: the string "true" is not a boolean and the number 200 is not a code
  // string. The array form needs all four members.
  EXPECT_EQ(
      error_of<TelemetryResponse>(R"({"data":"","success":"true"})"),
      at("invalid type: string \"true\", expected a boolean", R"({"data":"","success":"true")"));
  EXPECT_EQ(error_of<TelemetryResponse>(R"({"data":"","code":200,"success":true})"),
            at("invalid type: integer `200`, expected a string", R"({"data":"","code":200)"));
  EXPECT_EQ(error_of<TelemetryResponse>(R"({"data":""})"),
            at("missing field `success`", R"({"data":""})"));
  EXPECT_EQ(error_of<TelemetryResponse>(R"(["d",null,null])"),
            at("invalid length 3, expected struct TelemetryResponse with 4 elements",
               R"(["d",null,null])"));
}

TEST(ApiErrorResponse, OptionalTextMembers) {
  auto only_code = NvApiErrorResponse::parse(R"({"code":"X"})");
  ASSERT_TRUE(only_code);
  EXPECT_EQ(only_code->code, "X");
  EXPECT_EQ(only_code->error_code, std::nullopt);

  // The reader accepts white space around the body, null in an optional member, an unknown member
  // with nested values, and members in any order.
  auto mixed = NvApiErrorResponse::parse(
      R"( {"error_code":null,"message":"m","other":[1,{"a":2}],"code":"c"} )");
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  EXPECT_EQ(mixed->error_code, std::nullopt);
  EXPECT_EQ(mixed->code, "c");
  EXPECT_EQ(mixed->message, "m");

  struct Case {
    std::string body;
    std::string error;
  };
  // Bodies that are not JSON at all give the reader's line and column with no at prefix. A string
  // scalar is refused as the wrong type for the record.
  const Case kCases[] = {
      {R"({"code":1})", at("invalid type: integer `1`, expected a string", R"({"code":1)")},
      {R"({"code":"a","code":"b"})", at("duplicate field `code`", R"({"code":"a","code")")},
      {"not json", "expected ident at line 1 column 2"},
      {"<html>", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"code":"a"} x)", at("trailing characters", R"({"code":"a"} x)")},
      {R"("oops")",
       at("invalid type: string \"oops\", expected struct NvApiErrorResponse", R"("oops")")},
  };
  for (const auto& c : kCases) EXPECT_EQ(error_of<NvApiErrorResponse>(c.body), c.error) << c.body;
}

}  // namespace
}  // namespace nv
