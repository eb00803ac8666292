#include "util/config/text.h"

#include <cstddef>
#include <cstdint>

namespace nv::config_text {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point that starts at s[i] and advances i past it. An ill-formed sequence
// yields kInvalid and advances by one byte.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  if (i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

// Byte length of the last code point of `s` when it is white space, else 0.
std::size_t trailing_white_space_len(std::string_view s) {
  // A code point is at most 4 bytes: find the start of the last one.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t i = s.size() - len;
    const char32_t c = decode(s, i);
    return (i == s.size() && is_unicode_white_space(c)) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_unicode_white_space(decode(s, next))) break;
    i = next;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    const std::size_t len = trailing_white_space_len(s);
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

bool lowercase_equals(std::string_view s, std::string_view lower_ascii) {
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < s.size()) {
    char32_t c = decode(s, i);
    if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    } else if (c == 0x212A) {
      c = 'k';
    } else if (c >= 0x80) {
      return false;
    }
    if (k >= lower_ascii.size() || static_cast<char32_t>(lower_ascii[k]) != c) return false;
    ++k;
  }
  return k == lower_ascii.size();
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (decode(s, i) == kInvalid) return false;
  }
  return true;
}

}  // namespace nv::config_text
