// Rounding to thousandths, as a telemetry report writes its floating-point figures: three
// decimals, halves away from zero. Pure functions; any thread.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace nv {

// `x` in thousandths rounded to a whole number (halves away from zero), or none where that
// rounding leaves `x` as it is: `x * 1000` is not finite, or is at or beyond 2^52 (2^23 for a
// float), where it has no fraction left and dividing it back would only move the value off `x`.
template <std::floating_point F>
std::optional<F> whole_thousandths(F x) noexcept {
  constexpr F kNoFraction = F(std::uint64_t{1} << (std::numeric_limits<F>::digits - 1));
  const F scaled = x * F{1000};
  if (!std::isfinite(scaled) || std::abs(scaled) >= kNoFraction) return std::nullopt;
  return std::round(scaled);
}

}  // namespace nv
