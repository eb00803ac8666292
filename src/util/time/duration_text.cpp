/*
 * Formats a nanosecond count in the largest unit (s, ms, µs, ns) that keeps the integer part at
 * least 1. The remainder is written as a zero-padded fraction with its trailing zeros cut.
 */
#include "util/time/duration_text.h"

namespace nv {

namespace {

// The integer part, then a point and the `digits`-digit fraction without trailing zeros.
std::string decimal(std::uint64_t integer, std::uint64_t frac, int digits) {
  std::string out = std::to_string(integer);
  if (frac == 0) return out;
  std::string f(static_cast<std::size_t>(digits), '0');
  // Digits are filled from the right, so the fraction's leading zeros stay. For nanos 5000 with 9
  // digits this gives "000005000", which is cut to "000005".
  for (int i = digits - 1; i >= 0; --i, frac /= 10)
    f[static_cast<std::size_t>(i)] = '0' + frac % 10;
  while (f.back() == '0') f.pop_back();
  return out + '.' + f;
}

}  // namespace

std::string format_duration_nanos(std::uint64_t total) {
  // Example: 1'500'000'000 splits into secs 1 and nanos 500'000'000, and comes out as "1.5s".
  const std::uint64_t secs = total / 1'000'000'000, nanos = total % 1'000'000'000;
  if (secs > 0) return decimal(secs, nanos, 9) + "s";
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 6) + "ms";
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 3) + "\xC2\xB5s";  // µs
  return std::to_string(nanos) + "ns";
}

std::string format_duration_short(std::chrono::nanoseconds d) {
  return format_duration_nanos(d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()));
}

}  // namespace nv
