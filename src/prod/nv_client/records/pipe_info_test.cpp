/*
 * Tests how the pipe-info response record and its nested records are read from JSON, both as
 * objects and as positional arrays, and the exact refusal text for each kind of bad input. Bodies
 * are built by joining the shared fixtures below. `at` pairs a refusal message with a body prefix
 * that ends where the reader stops, and the tests expect `error_of` to give "ok" when reading
 * succeeds. The last two tests check that debug text hides credentials and the pipe key, and that
 * released records leave neither secret in freed memory.
 */
#include "prod/nv_client/records/pipe_info.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "prod/nv_client/records/nv_records.h"
#include "testing/freed_memory.h"
#include "testing/json_refusal.h"

namespace nv {
namespace {

using testing::at;
using testing::error_of;

// Plain marker values, so the redaction test can search every debug text for them.
const std::string kCreds =
    R"({"AWS_KEY_ID":"AKID","AWS_SECRET_KEY":"SECRETKEY","AWS_TOKEN":"SESSIONTOKEN"})";
// Each of the ten parameters carries its own ordinal 1 to 10, so a value read from the wrong key
// or position shows up; the positional test at the end of Parameters relies on this order.
const std::string kParams =
    R"({"max_client_lag_seconds":1,"rowset_flush_threshold_kb":2,)"
    R"("max_buffered_kb_for_rowset_mode":3,"rowset_threshold_lookback_seconds":4,)"
    R"("rowset_threshold_ewma_weight":5,"target_file_size_compressed_mb":6,)"
    R"("cpu_throttle_high_watermark_percent":7,"cpu_throttle_low_watermark_percent":8,)"
    R"("mem_throttle_high_watermark_percent":9,"mem_throttle_low_watermark_percent":10})";
// Left unclosed so that tests can append optional fields and creds before the closing brace.
const std::string kStageHead =
    R"({"expiry_time_ms":1700000000000,"location_type":"S3","use_s3_regional_url":false,)"
    R"("location":"bucket/prefix/","region":"us-west-2")";
// The smallest accepted stage: the head fields plus creds, with every optional field absent.
const std::string kStage = kStageHead + R"(,"creds":)" + kCreds + "}";
// Every optional stage field is present; storage_account is an explicit null.
const std::string kFullStage = kStageHead +
                               R"(,"storage_account":null,"storage_endpoint":"ep",)"
                               R"("bucket_name":"bucket","path_prefix":"prefix/","use_fips":true,)"
                               R"("creds":)" +
                               kCreds + R"(,"parameters":)" + kParams + "}";
// pipe_key_id is a JSON number here; the record stores it as text.
const std::string kEncryption = R"({"pipe_key":"S0VZS0VZ","pipe_key_id":42,"diversifier":"div"})";

TEST(PipeInfoResult, ReadsEveryField) {
  // Leading space, trailing newline and unknown keys, both at the top level and inside the
  // overrides ("new"), must all be accepted.
  const std::string body =
      R"( {"stage_location":)" + kFullStage + R"(,"encryption_info":)" + kEncryption +
      R"(,"parameter_overrides":{"max_append_request_buffer_duration_ms":"250",)"
      R"("binary_input_format":"HEX","new":{"a":[1]}},"unknown":[{}]})"
      "\n";
  auto r = NvPipeInfoResult::parse(body);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& s = r->stage_location;
  EXPECT_EQ(s.expiry_time_ms, 1700000000000u);
  EXPECT_EQ(s.location_type, "S3");
  EXPECT_FALSE(s.use_s3_regional_url);
  EXPECT_EQ(s.location, "bucket/prefix/");
  EXPECT_EQ(s.region, "us-west-2");
  // An explicit null for an optional string reads as nullopt, not as an empty string.
  EXPECT_EQ(s.storage_account, std::nullopt);
  EXPECT_EQ(s.storage_endpoint, "ep");
  EXPECT_EQ(s.bucket_name, "bucket");
  EXPECT_EQ(s.path_prefix, "prefix/");
  EXPECT_EQ(s.use_fips, true);
  EXPECT_EQ(s.creds.AWS_KEY_ID, "AKID");
  EXPECT_EQ(s.creds.AWS_SECRET_KEY, "SECRETKEY");
  EXPECT_EQ(s.creds.AWS_TOKEN, "SESSIONTOKEN");
  EXPECT_EQ(s.creds.AZURE_SAS_TOKEN, std::nullopt);
  ASSERT_TRUE(s.parameters);
  EXPECT_EQ(s.parameters->max_client_lag_seconds, 1);
  EXPECT_EQ(s.parameters->rowset_threshold_ewma_weight, 5);
  EXPECT_EQ(s.parameters->mem_throttle_low_watermark_percent, 10);
  EXPECT_EQ(r->encryption_info.pipe_key, "S0VZS0VZ");
  // The numeric key id 42 comes back as the string "42".
  EXPECT_EQ(r->encryption_info.pipe_key_id, "42");
  EXPECT_EQ(r->encryption_info.diversifier, "div");
  // The duration arrives as the string "250" and is stored as the integer 250.
  EXPECT_EQ(r->parameter_overrides.max_append_request_buffer_duration_ms, 250u);
  EXPECT_EQ(r->parameter_overrides.binary_input_format, BinaryInputFormat::HEX);

  // The same through the generic body reader.
  auto g = parse_json_body<NvPipeInfoResult>(body);
  ASSERT_TRUE(g);
  // Both entry points must build equal records from the same body.
  EXPECT_EQ(*g, *r);
}

TEST(PipeInfoResult, AliasesDuplicatesAndMissingFields) {
  // The alternate key names rowset_stage_location and pipe_encryption_info fill the same fields as
  // stage_location and encryption_info.
  const std::string aliased =
      R"({"rowset_stage_location":)" + kStage + R"(,"pipe_encryption_info":)" + kEncryption + "}";
  auto r = NvPipeInfoResult::parse(aliased);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stage_location.region, "us-west-2");
  EXPECT_EQ(r->encryption_info.diversifier, "div");
  EXPECT_EQ(r->parameter_overrides, NvParameterOverrides{});
  // Absent bucket_name and path_prefix read as empty strings, while absent use_fips and parameters
  // read as nullopt; an explicit null for bucket_name is refused in FieldRules.
  EXPECT_EQ(r->stage_location.bucket_name, "");
  EXPECT_EQ(r->stage_location.path_prefix, "");
  EXPECT_EQ(r->stage_location.use_fips, std::nullopt);
  EXPECT_EQ(r->stage_location.parameters, std::nullopt);

  struct Case {
    std::string body;
    std::string error;
  };
  // Each prefix ends just after the second key, which is where the duplicate is detected; an alias
  // counts as the same field as its canonical name.
  const std::string both = R"({"stage_location":)" + kStage + R"(,"rowset_stage_location")";
  const std::string twice = R"({"stage_location":)" + kStage + R"(,"stage_location")";
  const std::string enc_twice =
      R"({"pipe_encryption_info":)" + kEncryption + R"(,"encryption_info")";
  const std::string no_enc = R"({"stage_location":)" + kStage + "}";
  const std::string null_overrides = R"({"stage_location":)" + kStage + R"(,"encryption_info":)" +
                                     kEncryption + R"(,"parameter_overrides":null)";
  const std::string stage_null = R"({"stage_location":null)";
  // Key matching is case-sensitive, so "Stage_location" is skipped as unknown and the refusal
  // reports the missing field. A null for overrides is refused although leaving them out is
  // allowed. An empty body yields an EOF refusal at column 0 without an `at` prefix.
  const Case kCases[] = {
      {both + ":" + kStage + "}", at("duplicate field `stage_location`", both)},
      {twice + ":" + kStage + "}", at("duplicate field `stage_location`", twice)},
      {enc_twice + ":" + kEncryption + "}", at("duplicate field `encryption_info`", enc_twice)},
      {"{}", at("missing field `stage_location`", "{}")},
      {R"({"Stage_location":1,"encryption_info":)" + kEncryption + "}",
       at("missing field `stage_location`",
          R"({"Stage_location":1,"encryption_info":)" + kEncryption + "}")},
      {no_enc, at("missing field `encryption_info`", no_enc)},
      {null_overrides + "}",
       at("invalid type: null, expected struct NvParameterOverrides", null_overrides)},
      {stage_null + "}", at("invalid type: null, expected struct NvStageLocationInfo", stage_null)},
      {"[" + kStage + "]", at("invalid length 1, expected struct NvPipeInfoResult with 3 elements",
                              "[" + kStage + "]")},
      {"", "EOF while parsing a value at line 1 column 0"},
      {aliased + " x", at("trailing characters", aliased + " x")},
      {"\"text\"",
       at("invalid type: string \"text\", expected struct NvPipeInfoResult", "\"text\"")},
  };
  // The body is streamed on failure so the failing case can be identified.
  for (const auto& c : kCases) EXPECT_EQ(error_of<NvPipeInfoResult>(c.body), c.error) << c.body;

  // The array form takes the fields by position; overrides may be left out.
  auto arr = NvPipeInfoResult::parse("[" + kStage + "," + kEncryption + "]");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->encryption_info.pipe_key_id, "42");
  // The third element is itself an overrides array: a null duration and "UTF-8" as the format.
  auto arr3 = NvPipeInfoResult::parse("[" + kStage + "," + kEncryption + ",[null,\"UTF-8\"]]");
  ASSERT_TRUE(arr3) << arr3.error().to_string();
  EXPECT_EQ(arr3->parameter_overrides.binary_input_format, BinaryInputFormat::UTF8);
}

TEST(StageLocationInfo, FieldRules) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string head = R"({"expiry_time_ms":)";
  const std::string with_creds = R"(,"creds":)" + kCreds + "}";
  // Inserts extra fields between the head and creds, yielding a closed stage body.
  auto stage_with = [&](std::string_view extra) {
    return kStageHead + std::string(extra) + with_creds;
  };
  const std::string bucket_null = kStageHead + R"(,"bucket_name":null)";
  const std::string prefix_null = kStageHead + R"(,"path_prefix":null)";
  const std::string fips_text = kStageHead + R"(,"use_fips":"true")";
  const std::string creds_text = kStageHead + R"(,"creds":"AKIA-SECRET-TEXT")";
  const std::string secret_number = kStageHead + R"(,"creds":{"AWS_SECRET_KEY":12345)";
  // The cases for expiry_time_ms: -1 is refused as out of range, and 1.7e12 is refused as a float
  // although it is integral. 18446744073709551616 is 2^64, one past the u64 maximum, so it is read
  // as a double and shown rounded as 18446744073709552000.0.
  const Case kCases[] = {
      {head + "-1" + R"(,"x":1})", at("invalid value: integer `-1`, expected u64", head + "-1")},
      {head + "1.7e12}",
       at("invalid type: floating point `1700000000000.0`, expected u64", head + "1.7e12")},
      {head + "\"17\"}", at("invalid type: string \"17\", expected u64", head + "\"17\"")},
      {head + "18446744073709551616}",
       at("invalid type: floating point `18446744073709552000.0`, expected u64",
          head + "18446744073709551616")},
      {bucket_null + with_creds, at("invalid type: null, expected a string", bucket_null)},
      {prefix_null + with_creds, at("invalid type: null, expected a string", prefix_null)},
      {fips_text + with_creds, at("invalid type: string \"true\", expected a boolean", fips_text)},
      {kStageHead + "}", at("missing field `creds`", kStageHead + "}")},
      // Credentials never reach a refusal, whatever stands where they belong.
      {creds_text + "}",
       at("invalid type: string (value redacted), expected struct NvPipeCredentials", creds_text)},
      {secret_number + "}}",
       at("invalid type: integer (value redacted), expected a string", secret_number)},
  };
  for (const auto& c : kCases) EXPECT_EQ(error_of<NvStageLocationInfo>(c.body), c.error) << c.body;

  // Explicit nulls are accepted for each optional field and read as nullopt.
  auto nulls = json::from_str<NvStageLocationInfo>(stage_with(
      R"(,"storage_account":null,"storage_endpoint":null,"use_fips":null,"parameters":null)"));
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(nulls->storage_account, std::nullopt);
  EXPECT_EQ(nulls->storage_endpoint, std::nullopt);
  EXPECT_EQ(nulls->use_fips, std::nullopt);
  EXPECT_EQ(nulls->parameters, std::nullopt);

  // Lowercase credential keys do not match, so they are skipped and creds stay at their defaults.
  auto lower = json::from_str<NvStageLocationInfo>(
      kStageHead + R"(,"creds":{"aws_key_id":"a","aws_secret_key":"b"}})");
  ASSERT_TRUE(lower) << lower.error().to_string();
  EXPECT_EQ(lower->creds, NvPipeCredentials{});

  // The array form reads like the object form.
  const std::string arr12 =
      R"([1700000000000,"S3",false,"bucket/prefix/","us-west-2",null,"ep","bucket","prefix/",true,)" +
      kCreds + "," + kParams + "]";
  auto from_array = json::from_str<NvStageLocationInfo>(arr12);
  auto from_object = json::from_str<NvStageLocationInfo>(kFullStage);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  ASSERT_TRUE(from_object) << from_object.error().to_string();
  EXPECT_EQ(*from_array, *from_object);
  const std::string arr11 =
      R"([1700000000000,"S3",false,"bucket/prefix/","us-west-2",null,"ep","bucket","prefix/",true,)" +
      kCreds + "]";
  // With eleven elements, parameters is missing at the end; this is refused even though parameters
  // may be absent in the object form.
  EXPECT_EQ(error_of<NvStageLocationInfo>(arr11),
            at("invalid length 11, expected struct NvStageLocationInfo with 12 elements", arr11));
  // Bucket, prefix and FIPS flag may be left out at the end of the array, but creds may not.
  const std::string arr7 = R"([1700000000000,"S3",false,"b/p","r",null,null])";
  EXPECT_EQ(error_of<NvStageLocationInfo>(arr7),
            at("invalid length 7, expected struct NvStageLocationInfo with 12 elements", arr7));

  // A copy is independent of its source.
  NvStageLocationInfo copy = *from_object;
  copy.creds.AWS_TOKEN = "changed";
  // The copy's parameters are changed through the optional, and the source's value stays 1.
  copy.parameters->max_client_lag_seconds = 99;
  EXPECT_EQ(from_object->creds.AWS_TOKEN, "SESSIONTOKEN");
  EXPECT_EQ(from_object->parameters->max_client_lag_seconds, 1);
}

TEST(Parameters, RangesAndMissingFields) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Replaces one value in kParams. The value starts after the key's two quotes and its colon,
  // hence `+ 3`, and ends at the next comma or brace. For "max_client_lag_seconds" (22
  // characters), k is 1, so the value starts at 26, where "1" stands.
  auto with = [](std::string_view key, std::string_view value) {
    std::string b = kParams;
    auto k = b.find("\"" + std::string(key) + "\":");
    auto v = k + key.size() + 3;
    auto end = b.find_first_of(",}", v);
    return b.replace(v, end - v, value);
  };
  // The prefix runs through the first occurrence of the value, which is where the reader refuses
  // it.
  auto upto = [](const std::string& body, std::string_view value) {
    return body.substr(0, body.find(value) + value.size());
  };
  // 65536 is one past the u16 maximum, and 256 one past the u8 maximum. The tests at the end
  // confirm that 65535 and 255 are accepted.
  const std::string lag = with("max_client_lag_seconds", "65536");
  const std::string weight = with("rowset_threshold_ewma_weight", "256");
  const std::string neg = with("cpu_throttle_low_watermark_percent", "-1");
  const std::string text = with("target_file_size_compressed_mb", "\"6\"");
  const std::string frac = with("mem_throttle_high_watermark_percent", "9.5");
  // Removes rowset_flush_threshold_kb.
  std::string nine = kParams;
  nine.replace(nine.find(R"("rowset_flush_threshold_kb":2,)"),
               std::string_view(R"("rowset_flush_threshold_kb":2,)").size(), "");
  // Also removes cpu_throttle_high_watermark_percent. The refusal still names
  // rowset_flush_threshold_kb, which comes earlier in kParams order.
  std::string eight = nine;
  eight.replace(eight.find(R"("cpu_throttle_high_watermark_percent":7,)"),
                std::string_view(R"("cpu_throttle_high_watermark_percent":7,)").size(), "");
  const Case kCases[] = {
      {lag, at("invalid value: integer `65536`, expected u16", upto(lag, "65536"))},
      {weight, at("invalid value: integer `256`, expected u8", upto(weight, "256"))},
      {neg, at("invalid value: integer `-1`, expected u8", upto(neg, "-1"))},
      {text, at("invalid type: string \"6\", expected u16", upto(text, "\"6\""))},
      {frac, at("invalid type: floating point `9.5`, expected u8", upto(frac, "9.5"))},
      {nine, at("missing field `rowset_flush_threshold_kb`", nine)},
      {eight, at("missing field `rowset_flush_threshold_kb`", eight)},
      {"[1,2,3,4,5,6,7,8,9]", at("invalid length 9, expected struct NvParameters with 10 elements",
                                 "[1,2,3,4,5,6,7,8,9]")},
  };
  for (const auto& c : kCases) EXPECT_EQ(error_of<NvParameters>(c.body), c.error) << c.body;
  // Position i takes the value of the i-th key in kParams, so both forms must read equal.
  auto arr = json::from_str<NvParameters>("[1,2,3,4,5,6,7,8,9,10]");
  auto obj = json::from_str<NvParameters>(kParams);
  ASSERT_TRUE(arr);
  ASSERT_TRUE(obj);
  EXPECT_EQ(*arr, *obj);
  EXPECT_EQ(error_of<NvParameters>(with("max_client_lag_seconds", "65535")), "ok");
  EXPECT_EQ(error_of<NvParameters>(with("mem_throttle_low_watermark_percent", "255")), "ok");
}

TEST(PipeEncryptionInfo, KeyIdFromStringOrNumber) {
  struct Case {
    std::string key_id;
    std::string text;
  };
  // Numbers become text. 100.0 and 1e2 both give "100", and 1.5 stays "1.5". The i64 maximum keeps
  // all its digits, but the u64 maximum 18446744073709551615 passes through a double and comes
  // back as 18446744073709552000.
  const Case kCases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"100.0", "100"},
      {"1e2", "100"},
      {"\"k-1\"", "k-1"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709552000"},
  };
  for (const auto& c : kCases) {
    auto e = json::from_str<NvPipeEncryptionInfo>(R"({"pipe_key":"K","pipe_key_id":)" + c.key_id +
                                                  R"(,"diversifier":"d"})");
    ASSERT_TRUE(e) << c.key_id << ": " << e.error().to_string();
    EXPECT_EQ(e->pipe_key_id, c.text) << c.key_id;
  }
  // Null, boolean, array and object ids are refused at the id itself, before the missing
  // diversifier is reached.
  for (std::string bad : {"null", "true", "[]", "{}"}) {
    const std::string body = R"({"pipe_key":"K","pipe_key_id":)" + bad + "}";
    EXPECT_EQ(error_of<NvPipeEncryptionInfo>(body),
              at("data did not match any variant of untagged enum StringOrNumber", body))
        << bad;
  }
  const std::string key_number = R"({"pipe_key":1234)";
  // A number where pipe_key belongs is redacted in the message, like the credentials.
  EXPECT_EQ(error_of<NvPipeEncryptionInfo>(key_number + "}"),
            at("invalid type: integer (value redacted), expected a string", key_number));
  // A bare string where the whole record is expected could be a key, so it is redacted too.
  EXPECT_EQ(error_of<NvPipeEncryptionInfo>(R"("S0VZ")"),
            at("invalid type: string (value redacted), expected struct NvPipeEncryptionInfo",
               R"("S0VZ")"));
  EXPECT_EQ(error_of<NvPipeEncryptionInfo>(R"({"pipe_key":"K","pipe_key_id":1})"),
            at("missing field `diversifier`", R"({"pipe_key":"K","pipe_key_id":1})"));
  // Two elements are refused because the array form needs all three fields.
  EXPECT_EQ(
      error_of<NvPipeEncryptionInfo>(R"(["K",1])"),
      at("invalid length 2, expected struct NvPipeEncryptionInfo with 3 elements", R"(["K",1])"));
}

TEST(ParameterOverrides, StringOrNumberAndBinaryInputFormat) {
  struct Case {
    std::string body;
    std::string result;  // "ok" or the refusal's message; refusals end at the body's end
    // These defaults are what an absent or null field must produce: no duration and BASE64.
    std::optional<std::uint64_t> duration = std::nullopt;
    BinaryInputFormat format = BinaryInputFormat::BASE64;
  };
  const std::string d = R"({"max_append_request_buffer_duration_ms":)";
  const std::string f = R"({"binary_input_format":)";
  const std::string untagged = "data did not match any variant of untagged enum StringOrNumber";
  // The exact refusal for an unknown format; the rejected value appears twice in it.
  auto unsupported = [](std::string_view v) {
    return "The server returned binary_input_format='" + std::string(v) +
           "' which is not supported by this SDK version. Supported formats: BASE64, HEX, "
           "UTF-8. Please upgrade the SDK to a version that supports '" +
           std::string(v) + "', or change the pipe's binary encoding to a supported format.";
  };
  // Duration strings accept a leading "+" and leading zeros. An empty string, a space, a minus
  // sign, a lone "+" or a unit suffix is refused, and "18446744073709551616" overflows. JSON
  // numbers that are negative or fractional, and other JSON types, match no variant. Format names
  // are matched exactly and case-sensitively; null and "" give BASE64.
  const Case kCases[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {d + "250}", "ok", 250},
      {d + "\"250\"}", "ok", 250},
      {d + "\"+250\"}", "ok", 250},
      {d + "\"0250\"}", "ok", 250},
      {d + "null}", "ok"},
      {d + "18446744073709551615}", "ok", 18446744073709551615ull},
      {d + "\"18446744073709551615\"}", "ok", 18446744073709551615ull},
      {d + "\"\"}", "cannot parse integer from empty string"},
      {d + "\" 250\"}", "invalid digit found in string"},
      {d + "\"-1\"}", "invalid digit found in string"},
      {d + "\"+\"}", "invalid digit found in string"},
      {d + "\"250ms\"}", "invalid digit found in string"},
      {d + "\"18446744073709551616\"}", "number too large to fit in target type"},
      {d + "250.0}", untagged},
      {d + "2.5}", untagged},
      {d + "-1}", untagged},
      {d + "-5}", untagged},
      {d + "true}", untagged},
      {d + "[]}", untagged},
      {d + "{\"a\":1}}", untagged},
      {f + "null}", "ok"},
      {f + "\"\"}", "ok"},
      {f + "\"BASE64\"}", "ok"},
      {f + "\"HEX\"}", "ok", std::nullopt, BinaryInputFormat::HEX},
      {f + "\"UTF-8\"}", "ok", std::nullopt, BinaryInputFormat::UTF8},
      {f + "\"utf-8\"}", unsupported("utf-8")},
      {f + "\"UTF8\"}", unsupported("UTF8")},
      {f + "\"Base64\"}", unsupported("Base64")},
      {f + "\" HEX\"}", unsupported(" HEX")},
      {R"(["7","HEX"])", "ok", 7, BinaryInputFormat::HEX},
  };
  for (const auto& c : kCases) {
    auto r = json::from_str<NvParameterOverrides>(c.body);
    if (c.result == "ok") {
      ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
      EXPECT_EQ(r->max_append_request_buffer_duration_ms, c.duration) << c.body;
      EXPECT_EQ(r->binary_input_format, c.format) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      // Each refusal is positioned at the end of the body, so the whole body serves as the prefix.
      EXPECT_EQ(r.error().to_string(), at(c.result, c.body)) << c.body;
    }
  }
  // A number for the format is refused as a type error, not with the unsupported-format message.
  EXPECT_EQ(error_of<NvParameterOverrides>(f + "1}"),
            at("invalid type: integer `1`, expected a string", f + "1"));
  const std::string twice = f + R"("HEX","binary_input_format")";
  EXPECT_EQ(error_of<NvParameterOverrides>(twice + ":\"HEX\"}"),
            at("duplicate field `binary_input_format`", twice));
  // The overrides array takes at most two elements. A third is refused as trailing characters at
  // the 2, not as an invalid length as in the other records.
  EXPECT_EQ(error_of<NvParameterOverrides>(R"([1,"HEX",2])"),
            at("trailing characters", R"([1,"HEX",2)"));
  EXPECT_EQ(name(BinaryInputFormat::BASE64), "BASE64");
  EXPECT_EQ(name(BinaryInputFormat::HEX), "HEX");
  // The UTF8 enumerator is named with the hyphen, the spelling the reader accepts.
  EXPECT_EQ(name(BinaryInputFormat::UTF8), "UTF-8");
}

TEST(PipeInfoDebug, SecretsAreNeverShown) {
  const std::string body =
      R"({"stage_location":)" + kFullStage + R"(,"encryption_info":)" + kEncryption + "}";
  auto r = NvPipeInfoResult::parse(body);
  ASSERT_TRUE(r) << r.error().to_string();
  // Four routes to debug text: the record's own, fmt of the record, and fmt of the two nested
  // records that hold secrets.
  for (const std::string& text :
       {r->fmt_debug(), fmt::format("{}", *r), fmt::format("{}", r->stage_location.creds),
        fmt::format("{}", r->encryption_info)}) {
    EXPECT_EQ(text.find("SECRETKEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("AKID"), std::string::npos) << text;
    EXPECT_EQ(text.find("SESSIONTOKEN"), std::string::npos) << text;
    EXPECT_EQ(text.find("S0VZS0VZ"), std::string::npos) << text;
  }
  // Presence stays visible: set credentials show Some(<redacted>) and unset ones show None.
  EXPECT_EQ(r->stage_location.creds.fmt_debug(),
            "NvPipeCredentials { AWS_KEY_ID: Some(<redacted>), AWS_SECRET_KEY: Some(<redacted>), "
            "AWS_TOKEN: Some(<redacted>), AZURE_SAS_TOKEN: None, GCS_SERVICE_ACCOUNT_KEY_BASE64: "
            "None, GCS_ACCESS_TOKEN: None }");
  // Only pipe_key is hidden; the key id and diversifier stay readable.
  EXPECT_EQ(
      r->encryption_info.fmt_debug(),
      R"(NvPipeEncryptionInfo { pipe_key: <redacted>, pipe_key_id: "42", diversifier: "div" })");
  EXPECT_EQ(r->parameter_overrides.fmt_debug(),
            "NvParameterOverrides { max_append_request_buffer_duration_ms: None, "
            "binary_input_format: BASE64 }");
}

// The stage credentials and the pipe key are wiped wherever a record holding them is released:
// the values read (also those with escapes, read in more than one run), copies of the record
// and the values it held before an assignment.
TEST(PipeInfoResult, ReleasedRecordsLeaveNoSecretInFreedMemory) {
  // Freed-memory inspection only works in a sanitizer build, so otherwise the test is skipped.
  if (!testing::FreedMemoryWatch::available()) GTEST_SKIP() << "needs a sanitizer build";
  std::string sas = "sv=2024-01-01&sig=";
  std::string key = "S0VZ";
  // Appends 60 letters to each secret, yielding long values that are easy to find.
  for (int i = 0; i < 60; ++i) {
    sas += static_cast<char>('a' + (i * 7) % 26);
    key += static_cast<char>('A' + (i * 5) % 26);
  }
  // On the wire the signature's "/" is escaped: the reader decodes it.
  std::string wire_sas = sas + "\\/end";
  sas += "/end";
  std::string body = R"({"stage_location":{"expiry_time_ms":1,"location_type":"AZURE",)"
                     R"("use_s3_regional_url":false,"location":"c/p/","region":"r",)"
                     R"("creds":{"AZURE_SAS_TOKEN":")" +
                     wire_sas + R"("}},"encryption_info":{"pipe_key":")" + key +
                     R"(","pipe_key_id":"7","diversifier":"d"}})";
  // Only the decoded values are watched; the escaped wire form is not.
  testing::FreedMemoryWatch watch;
  watch.watch(sas);
  watch.watch(key);
  {
    auto r = NvPipeInfoResult::parse(body);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->stage_location.creds.AZURE_SAS_TOKEN, sas);
    ASSERT_EQ(r->encryption_info.pipe_key, key);
    // Releases values along several paths: a heap copy, a move out of r, a copy assignment over
    // the moved-to record (releasing what it held), and the copy's reset. Leaving the scope
    // releases r and moved.
    auto copy = std::make_unique<NvPipeInfoResult>(*r);
    NvPipeInfoResult moved = std::move(*r);
    moved = *copy;
    copy.reset();
  }
  watch.stop();
  // The test's own strings hold the same secret text, so they are wiped too.
  for (std::string* s : {&sas, &key, &wire_sas, &body}) secure_wipe(*s);
  // On failure, the report names what was found in freed memory.
  EXPECT_EQ(watch.found_count(), 0u) << watch.found();
}

}  // namespace
}  // namespace nv
