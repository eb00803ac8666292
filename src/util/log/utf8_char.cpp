/*
 * Decodes the single UTF-8 character at position i. The lead byte fixes the width, and the allowed
 * range of the second byte rejects overlong forms, surrogates and code points past U+10FFFF. On
 * bad input it reports how many bytes form the maximal ill-formed subpart, so that a caller can
 * step past it.
 */
#include "util/log/utf8_char.h"

namespace nv {

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  // Yields -1 past the end of the text, so a sequence cut short fails the range test of the
  // missing byte.
  const auto at = [&](std::size_t k) -> int {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : -1;
  };
  const int b0 = at(i);
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1, true};
  std::size_t width = 0;
  char32_t cp = 0;
  // The bounds of the second byte rule out overlong forms, surrogates and values past U+10FFFF.
  int lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = static_cast<char32_t>(b0 & 0x1F);
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = static_cast<char32_t>(b0 & 0x0F);
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = static_cast<char32_t>(b0 & 0x07);
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5–FF cannot start a character, so they are one-byte errors.
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    const int b = at(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // k counts the bytes accepted so far, lead byte included. For example, E2 80 at the end of the
    // text gives size 2.
    if (!ok) return {0, k, false};
    cp = (cp << 6) | static_cast<char32_t>(b & 0x3F);
  }
  return {cp, width, true};
}

}  // namespace nv
