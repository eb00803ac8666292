/*
 * Checks the telemetry body writer and its helpers against exact expected text: three-decimal
 * rounding with null for values that are not finite, one full body holding every kind of entry,
 * shortening of long error messages, and the metrics accessors. Each test builds plain message
 * values and compares written text or returned values; no service, recorder or clock is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "prod/telemetry/telemetry_payload.h"

namespace nv {
namespace {

// Each case writes one gauge "g" and looks only for its member. For example, 0.0625 * 1000 = 62.5,
// a half, rounds away from zero to 63 and gives 0.063, while -0.0004 * 1000 = -0.4 rounds to a
// negative zero whose sign is kept, giving "-0.0".
TEST(TelemetryPayload, Rounding) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {2.0004, "2.0"},     {0.0625, "0.063"},  {-0.0625, "-0.063"}, {-0.0004, "-0.0"},
      {1234.56789, "1234.568"}, {7.5, "7.5"},  {0.0, "0.0"},        {1e20, "1e+20"},
      {NAN, "null"},       {INFINITY, "null"}, {-INFINITY, "null"},
      // Finite, but its product with 1000 overflows: never written as an infinite number.
      {1.7e308, "null"},
  };
  for (const auto& c : cases) {
    MetricsMessage m;
    m.metrics.emplace_back("g", MetricValue{c.in});
    // The braces build a TelemetryRequest with a single log entry whose timestamp is "1".
    const auto text = write_telemetry_request({{{"1", m}}});
    ASSERT_TRUE(text);
    const std::string member = std::string("\"metrics\":{\"g\":") + c.out + "}";
    EXPECT_NE(text->find(member), std::string::npos) << c.in << " " << *text;
  }
  // The float overload: 12.3456f * 1000 is about 12345.6, which rounds to 12346 and gives 12.346f.
  EXPECT_EQ(round3(12.3456f), 12.346f);
}

// Compared byte for byte: members follow the declared order, a channel_name that is set is written
// even when empty but one that is nullopt is left out, a quote is escaped, and the uint64 maximum
// is written exactly.
TEST(TelemetryPayload, WorkedBody) {
  MetricsMessage client;
  client.type = "brv2_client_metrics";
  client.sdk_id = "sdk";
  client.client_id = "cid";
  client.client_name = "cli";
  client.channel_name = "";
  client.sdk_language = "java";
  client.db_name = "db";
  client.schema_name = "sch";
  client.pipe_name = "pipe";
  client.metrics.emplace_back("nv_api_total_count_open_channel",
                              MetricValue{std::numeric_limits<std::uint64_t>::max()});
  client.metrics.emplace_back("channels_gauge", MetricValue{2.0004});
  // In the body these figures appear as count, max, min, mean, median, p90 and p99, and the last
  // four go through the rounding cases above.
  HistogramSummary h{3, 3, 1, 1234.56789, 0.0625, -0.0625, -0.0004};
  client.metrics.emplace_back("nv_api_success_latency_ms_open_channel", MetricValue{h});

  // A copy of the client entry with its metrics cleared, so only the NaN gauge remains and is
  // written as null.
  MetricsMessage channel = client;
  channel.type = "brv2_channel_metrics";
  channel.channel_name = "ch\"1";
  channel.is_table_mode = true;
  channel.metrics.clear();
  channel.metrics.emplace_back("input_buffer_bytes", MetricValue{NAN});

  // The newline in the message is written as the escape \n.
  ErrorMessage error = ErrorMessage::create("brv2_error_event", "sdk", "cid", std::nullopt, "java",
                                            "ClientWaitForFlushTimeout", "timed out\n");
  SDKMessage sdk;
  sdk.sdk_id = "sdk";
  sdk.platform = "linux unix x86_64";
  sdk.sdk_language = "java";
  sdk.language_version = "21";
  sdk.pod_used_memory_mb = 1;
  sdk.cpu_usage_percent = 12.3456f;
  sdk.num_workers = 8;

  auto text = write_telemetry_request({{{"1700000000123", client},
                                        {"1700000000123", channel},
                                        {"1700000000123", error},
                                        {"1700000000123", sdk}}});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"logs":[)"
      R"({"timestamp":"1700000000123","message":{"type":"brv2_client_metrics","sdk_id":"sdk","client_id":"cid","client_name":"cli","channel_name":"","sdk_language":"java","db_name":"db","schema_name":"sch","pipe_name":"pipe","is_table_mode":false,"metrics":{"nv_api_total_count_open_channel":18446744073709551615,"channels_gauge":2.0,"nv_api_success_latency_ms_open_channel":{"count":3,"max":3.0,"min":1.0,"mean":1234.568,"median":0.063,"p90":-0.063,"p99":-0.0}}}},)"
      R"({"timestamp":"1700000000123","message":{"type":"brv2_channel_metrics","sdk_id":"sdk","client_id":"cid","client_name":"cli","channel_name":"ch\"1","sdk_language":"java","db_name":"db","schema_name":"sch","pipe_name":"pipe","is_table_mode":true,"metrics":{"input_buffer_bytes":null}}},)"
      R"({"timestamp":"1700000000123","message":{"type":"brv2_error_event","sdk_id":"sdk","client_id":"cid","sdk_language":"java","error_type":"ClientWaitForFlushTimeout","message":"timed out\n"}},)"
      R"({"timestamp":"1700000000123","message":{"type":"brv2_sdk_metrics","sdk_id":"sdk","platform":"linux unix x86_64","sdk_version":"v1.5.0","sdk_language":"java","language_version":"21","is_shaded":false,"pod_used_memory_mb":1,"pod_total_memory_mb":0,"process_used_memory_mb":0,"process_total_memory_mb":0,"system_used_ram_memory_mb":0,"system_total_ram_memory_mb":0,"cpu_usage_percent":12.346,"num_workers":8,"num_tasks":0,"queue_depth":0,"jemalloc_allocated_mb":0,"jemalloc_active_mb":0,"jemalloc_metadata_mb":0,"jemalloc_resident_mb":0,"jemalloc_mapped_mb":0,"jemalloc_retained_mb":0}})"
      R"(]})");
  // One SDK entry alone is a valid body.
  EXPECT_EQ(write_telemetry_request({{{"5", SDKMessage{}}}})->substr(0, 48),
            R"({"logs":[{"timestamp":"5","message":{"type":"brv)");
  // A text that is not UTF-8 cannot be carried unaltered: the write fails.
  EXPECT_FALSE(write_telemetry_request({{{"5", ErrorMessage{.message = "\xff"}}}}));
}

// Whether to shorten depends on bytes, but the cut falls at 1000 characters. 600 two-byte
// characters make 1200 bytes, so they are marked but kept whole. 1100 make 2200 bytes and are cut
// after 1000 characters, which is 2000 bytes.
TEST(TelemetryPayload, ErrorMessageShortening) {
  const std::string two_byte = "\xc3\xa9";  // é
  std::string six_hundred;
  for (int i = 0; i < 600; ++i) six_hundred += two_byte;
  std::string thousand_one_hundred;
  for (int i = 0; i < 1100; ++i) thousand_one_hundred += two_byte;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {std::string(1000, 'a'), std::string(1000, 'a')},
      {std::string(1001, 'a'), std::string(1000, 'a') + "...[truncated]"},
      // Over 1000 bytes but under 1000 characters: kept whole, still marked.
      {six_hundred, six_hundred + "...[truncated]"},
      // Cut at 1000 characters, never inside one.
      {thousand_one_hundred, thousand_one_hundred.substr(0, 2000) + "...[truncated]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessage::create("t", "s", "c", std::nullopt, "l", "e", c.in).message, c.out);
  }
}

// A second add_metric with the same name replaces the first, so one entry remains. On an SDK or
// error message, both calls fail with text naming that message kind.
TEST(TelemetryPayload, MessageOperations) {
  TelemetryMessage metrics = MetricsMessage{};
  ASSERT_TRUE(add_metric(metrics, "a", MetricValue{std::uint64_t{1}}));
  ASSERT_TRUE(add_metric(metrics, "a", MetricValue{2.5}));  // replaces
  EXPECT_EQ((*get_metrics(metrics))->size(), 1u);
  TelemetryMessage sdk = SDKMessage{};
  TelemetryMessage error = ErrorMessage{};
  EXPECT_EQ(get_metrics(sdk).error().message(),
            "Invalid request for UnsupportedOperation: Cannot get metrics from SDKMessage - this "
            "operation is only supported for MetricsMessage");
  EXPECT_EQ(add_metric(error, "a", MetricValue{1.0}).error().message(),
            "Invalid request for UnsupportedOperation: Cannot add metrics to ErrorMessage - this "
            "operation is only supported for MetricsMessage");
}

}  // namespace
}  // namespace nv
