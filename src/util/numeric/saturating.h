// Integer addition held at the limits of the type instead of wrapping around: byte and row
// counts that must never come back small, and deadlines where nanoseconds::max() means "no
// deadline in practice". Pure functions; any thread.
#pragma once

#include <concepts>
#include <limits>

namespace nv {

// `a + b`, or the largest (for a negative `b`, the smallest) value of T when the sum does not fit.
template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
  T out{};
  if (!__builtin_add_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    if (b < 0) return std::numeric_limits<T>::min();
  }
  return std::numeric_limits<T>::max();
}

}  // namespace nv
