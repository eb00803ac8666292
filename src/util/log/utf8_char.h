// Strict decoding of one UTF-8 character: overlong forms, surrogates and code points past
// U+10FFFF are ill-formed. The text helpers (util/text/utf8.h) build on it; it sits in the
// logger's module because the logger decodes the messages it escapes, and the text helpers log.
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace nv {

// The character that starts at one position of a byte text.
struct Utf8Char {
  char32_t code_point = 0;  // meaningful only when `valid`
  // Bytes of the character; for an ill-formed sequence, the bytes of its maximal subpart (at
  // least 1), the unit that a lossy decoder replaces with one U+FFFD.
  std::size_t size = 0;
  bool valid = false;
};

// Decodes the character at s[i]; `i` must be below s.size().
Utf8Char decode_utf8(std::string_view s, std::size_t i);

// True for a byte that continues a multi-byte sequence (10xxxxxx).
inline bool is_utf8_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace nv
