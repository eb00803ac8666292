// Tables of the text that stands for each value of an enum spoken as text (HTTP methods, log
// levels, credential kinds, wire formats). One table serves both directions, so the names a
// client writes and the names it reads cannot drift apart. Unlike a switch, a table is not
// checked for a missing value: list every value, and give the fallback for values cast from an
// integer a host passed.
// It sits in the logger's module, the lowest module that uses it (for the level names): the
// text helpers (util/text) log, so the logger may not include from them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace nv {

template <typename E>
struct EnumName {
  E value;
  std::string_view name;
};

// The name `names` gives `value`, or `fallback` for a value it does not list.
template <typename E, std::size_t N>
constexpr std::string_view enum_name(const EnumName<E> (&names)[N], E value,
                                     std::string_view fallback) noexcept {
  for (const EnumName<E>& entry : names) {
    if (entry.value == value) return entry.name;
  }
  return fallback;
}

// The value `names` gives the exact text `name`, or nullopt.
template <typename E, std::size_t N>
constexpr std::optional<E> enum_value(const EnumName<E> (&names)[N],
                                      std::string_view name) noexcept {
  for (const EnumName<E>& entry : names) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

}  // namespace nv
