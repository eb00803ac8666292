/*
 * Compares UTF-8 text with a lower-case ASCII word. It folds ASCII capitals and the Kelvin sign,
 * and fails on invalid UTF-8 or on any other non-ASCII character.
 */
#include "util/config/text.h"

#include <cstddef>

#include "prod/utf8.h"

namespace nv::config_text {

bool lowercase_equals(std::string_view s, std::string_view lower_ascii) {
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < s.size()) {
    const Utf8Char ch = decode_utf8(s, i);
    if (!ch.valid) return false;
    i += ch.size;
    char32_t c = ch.code_point;
    if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    } else if (c == 0x212A) {
      c = 'k';
    } else if (c >= 0x80) {
      return false;
    }
    // Fails as soon as s runs longer than the word.
    if (k >= lower_ascii.size() || static_cast<char32_t>(lower_ascii[k]) != c) return false;
    ++k;
  }
  return k == lower_ascii.size();
}

}  // namespace nv::config_text
