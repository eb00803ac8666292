// ASCII character classes for parsers and checks of protocol text: unlike <cctype>, never
// affected by the locale and defined for every char value (bytes above 0x7f are in no class).
#pragma once

#include <string_view>

namespace nv {

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool is_ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }

constexpr bool is_ascii_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }

constexpr bool is_ascii_alpha(char c) noexcept { return is_ascii_lower(c) || is_ascii_upper(c); }

constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_digit(c) || is_ascii_alpha(c); }

// `c` with an ASCII letter mapped to the other case; every other value unchanged.
constexpr char ascii_to_lower(char c) noexcept {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_to_upper(char c) noexcept {
  return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int ascii_hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for a character of an HTTP token, the form of a header name: letters, digits and
// !#$%&'*+-.^_`|~.
constexpr bool is_http_token_char(char c) noexcept {
  if (is_ascii_alnum(c)) return true;
  for (const char allowed : std::string_view("!#$%&'*+-.^_`|~")) {
    if (c == allowed) return true;
  }
  return false;
}

// True for a byte that a header value cannot carry: the control bytes but TAB, and DEL. A CR or
// LF would end the header and start another; every byte from 0x80 up is carried as it is.
constexpr bool is_header_value_control(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t') || b == 0x7F;
}

// True for a valid header name (an HTTP token: letters, digits and !#$%&'*+-.^_`|~), and for a
// header value a request may carry: TAB, 0x20..0x7E and every byte from 0x80 up. Control bytes
// (0x00..0x08, 0x0A..0x1F, 0x7F) are refused: a CR or LF would split the header.
constexpr bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_http_token_char(c)) return false;
  }
  return true;
}
constexpr bool is_valid_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    if (is_header_value_control(c)) return false;
  }
  return true;
}

}  // namespace nv
