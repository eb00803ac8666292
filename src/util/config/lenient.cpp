/*
 * Turns configuration texts into typed values (integers, booleans, durations, authorization types,
 * header maps and jitter ratios), each reader returning the value or a refusal message. Integer
 * texts go through parse_integer_text. Float texts go through parse_float_text, which checks the
 * grammar by hand, hands the sign-less text to std::from_chars, and maps its range errors to
 * infinity or zero. The boolean reader tries the integer rule first and the float rule second.
 * Port validation takes an already-read integer and reports a ConfigError.
 */
#include "util/config/lenient.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "util/text/case.h"
#include "util/json/strict_json.h"
#include "util/text/ascii.h"

namespace nv {
namespace {

// A whole count of `Unit`, held at kMaxConfigDuration.
template <typename Unit>
ReadResult<ConfigDuration> deserialize_duration(std::string_view text) {
  // Counts are read as unsigned, so a leading '-' is refused as an invalid digit before any unit
  // is applied.
  auto n = parse_integer_text<std::uint64_t>(text);
  if (!n) return std::unexpected(std::move(n).error());
  constexpr auto kMaxCount =
      static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(kMaxConfigDuration).count());
  // The cap is 3,153,600,000 for seconds and 3,153,600,000,000 for milliseconds. Any count at or
  // above it becomes the cap, so the multiplication below only sees counts under the cap and
  // overflows neither the signed cast nor nanoseconds.
  if (*n >= kMaxCount) return kMaxConfigDuration;
  return static_cast<std::int64_t>(*n) * ConfigDuration(Unit(1));
}

}  // namespace

ReadResult<double> parse_float_text(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };
  std::string_view rest = text;
  bool negative = false;
  // std::from_chars accepts a leading '-' but not '+', so the sign is taken off here and applied
  // to the result at the end. Only one sign is stripped, so "+-1" fails the digit scan below.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (lowercase_equals(rest, "inf") ||
      lowercase_equals(rest, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // NaN ignores the sign: "-nan" yields the same quiet NaN as "nan".
  if (lowercase_equals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Mantissa: digits with an optional point and fraction, at least one digit in all.
  std::size_t i = 0;
  const std::size_t int_begin = i;
  while (i < rest.size() && is_ascii_digit(rest[i])) ++i;
  const std::string_view int_digits = rest.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < rest.size() && rest[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i;
    frac_digits = rest.substr(frac_begin, i - frac_begin);
  }
  if (int_digits.empty() && frac_digits.empty()) return invalid();
  // Exponent: 'e' or 'E', an optional sign and at least one digit.
  std::int64_t exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) exp_negative = rest[i++] == '-';
    const std::size_t exp_begin = i;
    while (i < rest.size() && is_ascii_digit(rest[i])) {
      // Saturate: any exponent this large already puts the value out of range.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (rest[i] - '0');
      ++i;
    }
    if (i == exp_begin) return invalid();
    if (exp_negative) exponent = -exponent;
  }
  // Any leftover character, such as a space, a comma or an 'x', is refused here, so from_chars
  // only sees texts of the grammar above.
  if (i != rest.size()) return invalid();

  double value = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow by the decimal magnitude of the leading digit.
    std::int64_t lead = 0;
    // For "123e400" the leading digit stands at 10^2, so lead is 2, and 2 + 400 >= 0 gives
    // infinity. For "0.001e-400" it stands at 10^-3, so lead is -3, the sum is negative, and the
    // result is 0.0.
    const auto int_nonzero = int_digits.find_first_not_of('0');
    if (int_nonzero != std::string_view::npos) {
      lead = static_cast<std::int64_t>(int_digits.size() - int_nonzero) - 1;
    } else {
      const auto frac_nonzero = frac_digits.find_first_not_of('0');
      lead =
          -static_cast<std::int64_t>(frac_nonzero == std::string_view::npos ? 0 : frac_nonzero) - 1;
    }
    value = exponent + lead >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
    return invalid();
  }
  return sign * value;
}

ReadResult<bool> deserialize_lenient_bool(std::string_view text) {
  if (lowercase_equals(text, "true")) return true;
  if (lowercase_equals(text, "false")) return false;
  // The integer form is tried first, so "2" or "-1" is refused with the integer message and never
  // reaches the float rule. Texts the integer rule refuses, like "1.0", "1e0" or a 64-bit
  // overflow, fall through to the float rule.
  if (const auto n = parse_integer_text<std::int64_t>(text)) {
    if (*n == 1) return true;
    if (*n == 0) return false;
    return std::unexpected("The number is neither 1 nor 0");
  }
  if (const auto x = parse_float_text(text)) {
    // NaN fails both comparisons and is refused, while -0.0 compares equal to 0.0, so "-0.0" reads
    // as false.
    if (std::fabs(*x - 1.0) < std::numeric_limits<double>::epsilon()) return true;
    if (*x == 0.0) return false;
    return std::unexpected("The number is neither 1.0 nor 0.0");
  }
  return std::unexpected("Could not parse boolean from a string: " + std::string(text));
}

ReadResult<ConfigDuration> deserialize_duration_secs(std::string_view text) {
  return deserialize_duration<std::chrono::seconds>(text);
}

ReadResult<ConfigDuration> deserialize_duration_millis(std::string_view text) {
  return deserialize_duration<std::chrono::milliseconds>(text);
}

ReadResult<AuthorizationType> deserialize_authorization_type(std::string_view text) {
  if (lowercase_equals(text, "jwt")) return AuthorizationType::JWT;
  if (lowercase_equals(text, "oauth")) return AuthorizationType::OAuth;
  if (lowercase_equals(text, "pat")) return AuthorizationType::PAT;
  if (lowercase_equals(text, "kavo")) return AuthorizationType::KAVO;
  return std::unexpected("unsupported authorization type");
}

ReadResult<HeaderOverrides> deserialize_header_overrides(std::string_view text) {
  json::Reader r(text);
  // Header values may be credentials: refusals name the kind of a wrong value, not its content.
  json::Reader::RedactScope redact(r);
  auto headers = json::Decode<HeaderOverrides>::read(r);
  if (!headers) return std::unexpected(headers.error().to_string());
  // finish refuses anything but whitespace after the object, so " {} " is accepted and
  // "{\"a\":\"1\"} x" is not.
  if (auto end = r.finish(); !end) return std::unexpected(end.error().to_string());
  return std::move(*headers);
}

ReadResult<float> deserialize_jitter_ratio(std::string_view text) {
  auto x = parse_float_text(text);
  if (!x) return std::unexpected(std::move(x).error());
  // A finite double beyond the float range, like 1e300, becomes an infinity instead of an
  // undefined conversion; NaN passes through unchanged.
  return to_float_saturating(*x);
}

float to_float_saturating(double x) {
  if (std::fabs(x) > std::numeric_limits<float>::max()) {
    return x > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(x);
}

Result<void> validate_port(std::int32_t port) {
  if (port >= 1 && port <= 65535) return {};
  // Port 0 is inside the range a port number takes but names no port a connection can be made
  // to: every request would fail to connect and be retried for the whole back-off budget.
  return std::unexpected(IngestError{errors::ConfigError{
      "port", std::to_string(port),
      port == 0 ? "Port 0 cannot be connected to; give the service's port (1 to 65535)"
                : "Port must be between 1 and 65535."}});
}

}  // namespace nv
