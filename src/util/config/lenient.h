// The readers of configuration values. Every configured value arrives as a text; each reader
// decides which texts its key accepts and returns the typed value or the message of its refusal
// (the caller appends the position at which the value stood). Pure functions, any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "prod/ingest_error.h"
#include "util/config/authorization_type.h"
#include "util/text/ascii.h"

namespace nv {

// A reader's result: the value, or the message of its refusal.
template <typename T>
using ReadResult = std::expected<T, std::string>;

// Durations of the configuration. A configured count of 100 years or more (up to the largest
// 64-bit count, which nanoseconds cannot hold) is kept as kMaxConfigDuration, 100 years, so that
// adding any configured duration to a time point never overflows.
using ConfigDuration = std::chrono::nanoseconds;
inline constexpr ConfigDuration kMaxConfigDuration = std::chrono::hours(24 * 365 * 100);

// Header name to header value.
using HeaderOverrides = std::unordered_map<std::string, std::string>;

// Parses a whole text as a decimal integer of type T: one optional leading '+' (and '-' for a
// signed T), then ASCII digits only; leading zeros are allowed.
template <std::integral T>
ReadResult<T> parse_integer_text(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<T> && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected("invalid digit found in string");
  using U = std::make_unsigned_t<T>;
  // The magnitude limit: the maximum, or for a negative signed value the minimum's magnitude.
  const U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1)
                           : static_cast<U>(std::numeric_limits<T>::max());
  U value = 0;
  for (char ch : text) {
    if (!is_ascii_digit(ch)) return std::unexpected("invalid digit found in string");
    const U digit = static_cast<U>(ch - '0');
    if (value > static_cast<U>((limit - digit) / 10)) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
    value = static_cast<U>(value * 10 + digit);
  }
  // Unsigned to signed conversion is modular, so the minimum's magnitude maps onto the minimum.
  if (negative) return static_cast<T>(static_cast<U>(U{0} - value));
  return static_cast<T>(value);
}

// The integer keys (and `port`, as a signed 32-bit integer): the integer text rule, bounded only
// by the type's own range.
template <std::integral T>
ReadResult<T> deserialize_lenient_integer(std::string_view text) {
  return parse_integer_text<T>(text);
}

// true/false in any letter case, 1 and 0 (also +1, 000, -0), and decimal numbers equal to 1.0
// or 0.0 (1.0, 1e0, -0.0).
ReadResult<bool> deserialize_lenient_bool(std::string_view text);

// A count of whole seconds.
ReadResult<ConfigDuration> deserialize_duration_secs(std::string_view text);
// A count of whole milliseconds.
ReadResult<ConfigDuration> deserialize_duration_millis(std::string_view text);

// "jwt", "oauth", "pat" or "kavo" in any letter case, untrimmed.
ReadResult<AuthorizationType> deserialize_authorization_type(std::string_view text);

// A JSON object of strings given as text; a name given twice keeps its later value. An inner
// syntax or type error is refused with its own position inside the text.
ReadResult<HeaderOverrides> deserialize_header_overrides(std::string_view text);

// A back-off jitter ratio given as a decimal number text ("0.5", "1", "2.5e-1"). Only the form
// is checked here; the range is checked when the configuration is validated.
ReadResult<float> deserialize_jitter_ratio(std::string_view text);

// `x` as a float; beyond the float range, where the conversion is undefined, an infinity of its
// sign.
float to_float_saturating(double x);

// Parses a decimal floating-point text: optional sign, digits with an optional point and
// fraction, optional exponent; "inf", "infinity" and "nan" in any case. Values beyond the
// double range become infinities, values below it zeros.
ReadResult<double> parse_float_text(std::string_view text);

// Refuses a port outside 1..65535 with a ConfigError on the key "port".
Result<void> validate_port(std::int32_t port);

}  // namespace nv
