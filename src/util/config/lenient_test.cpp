/*
 * Checks each configuration reader against tables of accepted texts with their values and of
 * refused texts with their exact messages, and checks the port validation's ConfigError fields.
 * Refusal tables go through expect_refusals, which checks both that a text fails and the exact
 * wording of its refusal. A change to any message string in the readers therefore breaks these
 * tests.
 */
#include "util/config/lenient.h"
#include "testing/matchers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <span>
#include <string>


namespace nv {
namespace {

using ::testing::AllOf;
using ::testing::Field;
using testing::IsIngestError;

using namespace std::chrono_literals;

// A text that a reader refuses, and the refusal's message.
struct Refusal {
  std::string_view text;
  std::string_view message;
};

// Checks that `read` refuses each text with its message.
template <typename Read>
void expect_refusals(Read read, std::span<const Refusal> cases) {
  // ASSERT_FALSE returns from this helper at the first accepted text, so v.error() is only read
  // once a refusal is confirmed.
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.message) << c.text;
  }
}

// Texts valid under the integer rule stop there. The others reach the float rule, as "1.", "1e0"
// and ".0" do, because '.' and 'e' are not digits.
TEST(LenientBool, AcceptedTexts) {
  const struct {
    std::string_view text;
    bool value;
  } kCases[] = {
      {"true", true},
      {"TRUE", true},
      {"True", true},
      {"1", true},
      {"+1", true},
      {"01", true},
      {"1.0", true},
      {"1.", true},
      {"1e0", true},
      {"+1.0", true},
      {"false", false},
      {"FALSE", false},
      {"0", false},
      {"-0", false},
      {"000", false},
      {"0.0", false},
      {"-0.0", false},
      {"0e5", false},
      {"+0", false},
      {".0", false},
      // Twenty digits overflow a 64-bit integer and are read as a float: still 1.0 or 0.0 only.
      {"00000000000000000000001", true},
      {"1e-400", false},
  };
  // "1e-400" underflows: from_chars reports out of range, the leading digit gives lead 0, and 0 +
  // -400 is negative. The value is therefore 0.0, which reads as false.
  for (const auto& c : kCases) {
    auto v = deserialize_lenient_bool(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

TEST(LenientBool, RefusedTexts) {
  // "99999999999999999999" overflows int64 and falls to the float rule, where 1e20 is neither 1.0
  // nor 0.0; "1e400" overflows double to infinity. A text neither rule takes, such as one with a
  // leading space, gets the generic message quoting the text.
  const Refusal kCases[] = {
      {"2", "The number is neither 1 nor 0"},
      {"-1", "The number is neither 1 nor 0"},
      {"0.5", "The number is neither 1.0 nor 0.0"},
      {"nan", "The number is neither 1.0 nor 0.0"},
      {"inf", "The number is neither 1.0 nor 0.0"},
      {"-Infinity", "The number is neither 1.0 nor 0.0"},
      {"99999999999999999999", "The number is neither 1.0 nor 0.0"},
      {"1e400", "The number is neither 1.0 nor 0.0"},
      {"yes", "Could not parse boolean from a string: yes"},
      {"on", "Could not parse boolean from a string: on"},
      {" true", "Could not parse boolean from a string:  true"},
      {"", "Could not parse boolean from a string: "},
      {"1e", "Could not parse boolean from a string: 1e"},
      {".", "Could not parse boolean from a string: ."},
      {"0x1", "Could not parse boolean from a string: 0x1"},
  };
  expect_refusals(deserialize_lenient_bool, kCases);
}

TEST(LenientInteger, TextRule) {
  EXPECT_EQ(deserialize_lenient_integer<std::uint8_t>("4"), 4);
  EXPECT_EQ(deserialize_lenient_integer<std::uint8_t>("+4"), 4);
  EXPECT_EQ(deserialize_lenient_integer<std::uint8_t>("0004"), 4);
  EXPECT_EQ(deserialize_lenient_integer<std::uint8_t>("255"), 255);
  EXPECT_EQ(deserialize_lenient_integer<std::uint16_t>("65535"), 65535);
  // The largest uint64 is accepted because the running value is compared with (limit - digit) / 10
  // before each multiply, never after.
  EXPECT_EQ(deserialize_lenient_integer<std::uint64_t>("18446744073709551615"),
            18446744073709551615ull);
  EXPECT_EQ(deserialize_lenient_integer<std::int32_t>("-1"), -1);
  // INT32_MIN is read through the unsigned magnitude 2147483648, one past INT32_MAX, which the
  // limit allows only after a '-'.
  EXPECT_EQ(deserialize_lenient_integer<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(deserialize_lenient_integer<std::int32_t>("2147483647"), INT32_MAX);
  // "-0" is a valid int32 text; for uint8 below, the '-' is not taken as a sign and is refused as
  // a digit.
  EXPECT_EQ(deserialize_lenient_integer<std::int32_t>("-0"), 0);
  EXPECT_EQ(parse_integer_text<std::int64_t>("-9223372036854775808"), INT64_MIN);

  const Refusal kU8[] = {
      {"4.0", "invalid digit found in string"},
      {"4 ", "invalid digit found in string"},
      {" 4", "invalid digit found in string"},
      {"-4", "invalid digit found in string"},
      {"-0", "invalid digit found in string"},
      {"4e0", "invalid digit found in string"},
      {"0x4", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"++4", "invalid digit found in string"},
      {"1_0", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"256", "number too large to fit in target type"},
  };
  expect_refusals(deserialize_lenient_integer<std::uint8_t>, kU8);
  EXPECT_EQ(deserialize_lenient_integer<std::uint16_t>("65536").error(),
            "number too large to fit in target type");
  EXPECT_EQ(deserialize_lenient_integer<std::uint64_t>("18446744073709551616").error(),
            "number too large to fit in target type");
  // For a signed type the overflow message names the direction. "-+1" fails because only one sign
  // is stripped.
  const Refusal kI32[] = {
      {"2147483648", "number too large to fit in target type"},
      {"-2147483649", "number too small to fit in target type"},
      {"-", "invalid digit found in string"},
      {"-+1", "invalid digit found in string"},
  };
  expect_refusals(deserialize_lenient_integer<std::int32_t>, kI32);
}

TEST(LenientDuration, SecondsAndMillis) {
  EXPECT_EQ(deserialize_duration_secs("60"), ConfigDuration(60s));
  EXPECT_EQ(deserialize_duration_secs("+60"), ConfigDuration(60s));
  EXPECT_EQ(deserialize_duration_secs("0"), ConfigDuration::zero());
  EXPECT_EQ(deserialize_duration_millis("1500"), ConfigDuration(1500ms));
  EXPECT_EQ(deserialize_duration_millis("0"), ConfigDuration::zero());
  // Durations read their counts as uint64, so "-1" is refused as an invalid digit rather than as a
  // range error; fractions and unit suffixes fail the same way.
  for (std::string_view bad : {"60.0", "-1", "60s", " 60", "1.5"}) {
    EXPECT_EQ(deserialize_duration_secs(bad).error(), "invalid digit found in string") << bad;
  }
  EXPECT_EQ(deserialize_duration_secs("").error(), "cannot parse integer from empty string");
  // A count past uint64 is a parse error, not a saturation: capping only applies to counts the
  // integer rule accepts.
  EXPECT_EQ(deserialize_duration_secs("18446744073709551616").error(),
            "number too large to fit in target type");
}

TEST(LenientDuration, HugeCountsStayAddableToTimePoints) {
  // Both units give the same 100-year duration, because the count is compared with the cap
  // expressed in that unit.
  EXPECT_EQ(deserialize_duration_secs("18446744073709551615"), kMaxConfigDuration);
  EXPECT_EQ(deserialize_duration_millis("18446744073709551615"), kMaxConfigDuration);
  const auto far =
      std::chrono::system_clock::now() + *deserialize_duration_secs("18446744073709551615");
  EXPECT_GT(far, std::chrono::system_clock::now());
  // Just below the cap nothing is rounded.
  const auto below = std::chrono::duration_cast<std::chrono::seconds>(kMaxConfigDuration) - 1s;
  // 3,153,599,999 seconds, one under the seconds cap, is multiplied out exactly.
  EXPECT_EQ(deserialize_duration_secs(std::to_string(below.count())), ConfigDuration(below));
}

TEST(LenientAuthorizationType, CaseInsensitiveUntrimmed) {
  const struct {
    std::string_view text;
    AuthorizationType type;
  } kCases[] = {
      {"jwt", AuthorizationType::JWT},
      {"JWT", AuthorizationType::JWT},
      {"OAUTH", AuthorizationType::OAuth},
      {"oauth", AuthorizationType::OAuth},
      {"OAuth", AuthorizationType::OAuth},
      {"pat", AuthorizationType::PAT},
      {"Kavo", AuthorizationType::KAVO},
      {"KAVO", AuthorizationType::KAVO},
      // KELVIN SIGN lower-cases to 'k'.
      {"\xE2\x84\xAA"
       "avo",
       AuthorizationType::KAVO},
  };
  for (const auto& c : kCases) EXPECT_EQ(deserialize_authorization_type(c.text), c.type) << c.text;
  // Matching compares the whole text, so surrounding spaces, a suffix or an empty text are
  // refused.
  for (std::string_view bad : {" jwt", "jwt ", "jwt2", "", "basic"}) {
    EXPECT_EQ(deserialize_authorization_type(bad).error(), "unsupported authorization type") << bad;
  }
  // The formatted and to_string names use the enum's own capitalization, whatever spelling the
  // input used.
  EXPECT_EQ(fmt::format("{}", AuthorizationType::OAuth), "OAuth");
  EXPECT_EQ(to_string(AuthorizationType::KAVO), "KAVO");
}

TEST(LenientHeaderOverrides, JsonObjectOfStrings) {
  // A duplicate name keeps its later value, and whitespace around the object is accepted.
  auto twice = deserialize_header_overrides(R"({"a":"1","a":"2"})");
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(*twice, (HeaderOverrides{{"a", "2"}}));
  EXPECT_EQ(deserialize_header_overrides(" {} ").value(), HeaderOverrides{});
  EXPECT_EQ(deserialize_header_overrides(R"({"X-A":"v","X-B":""})").value(),
            (HeaderOverrides{{"X-A", "v"}, {"X-B", ""}}));

  // Each message carries the line and column the JSON reader reached. Values of the wrong kind are
  // reported only by kind, even a top-level string.
  const Refusal kRefused[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"a":1})",
       "invalid type: integer (value redacted), expected a string at line 1 column 6"},
      {R"({"a":"1"} x)", "trailing characters at line 1 column 11"},
      {R"("secret")", "invalid type: string (value redacted), expected a map at line 1 column 8"},
  };
  expect_refusals(deserialize_header_overrides, kRefused);
}

TEST(LenientJitterRatio, DecimalTexts) {
  EXPECT_EQ(deserialize_jitter_ratio("0.5"), 0.5f);
  EXPECT_EQ(deserialize_jitter_ratio("1"), 1.0f);
  EXPECT_EQ(deserialize_jitter_ratio("+2.5e-1"), 0.25f);
  EXPECT_EQ(deserialize_jitter_ratio(".1"), 0.1f);
  // Range checks belong to validation; the reader only converts.
  EXPECT_EQ(deserialize_jitter_ratio("-3"), -3.0f);
  // 1e300 is a finite double beyond the float range, so the saturating conversion gives infinity;
  // NaN passes through both steps unchanged.
  EXPECT_TRUE(std::isinf(*deserialize_jitter_ratio("1e300")));
  EXPECT_TRUE(std::isnan(*deserialize_jitter_ratio("NaN")));
  // Every form failure gets the same message from the grammar check, including a comma as the
  // decimal point and a hex prefix.
  for (std::string_view bad : {"", "half", "0,5", "0.5 ", "1e", "e1", "0x1"}) {
    EXPECT_EQ(deserialize_jitter_ratio(bad).error(), "invalid float literal") << bad;
  }
}

// The message states the range that is accepted: 0 is a port number but no port to connect to.
TEST(ValidatePort, AcceptsOneTo65535AndSaysSo) {
  // Both ends of the range are accepted.
  for (std::int32_t ok : {1, 443, 65535}) EXPECT_TRUE(validate_port(ok).has_value()) << ok;
  constexpr std::string_view kRange = "Port must be between 1 and 65535.";
  const struct {
    std::int32_t port;
    std::string_view message;
  } kCases[] = {
      {0, "Port 0 cannot be connected to; give the service's port (1 to 65535)"},
      {-1, kRange},
      {65536, kRange},
      {INT32_MIN, kRange},
      {INT32_MAX, kRange},
  };
  // The value field holds the port as std::to_string writes it, so INT32_MIN appears as its full
  // negative text; only 0 gets its own message.
  for (const auto& c : kCases) {
    using E = errors::ConfigError;
    EXPECT_THAT(validate_port(c.port),
                IsIngestError<E>(AllOf(Field(&E::key, "port"),
                                       Field(&E::value, std::to_string(c.port)),
                                       Field(&E::message, std::string(c.message)))))
        << c.port;
  }
}

}  // namespace
}  // namespace nv
