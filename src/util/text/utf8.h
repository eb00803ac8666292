// UTF-8 text primitives for every module that checks, decodes, encodes or trims text. Decoding
// is strict (decode_utf8(), util/log/utf8_char.h): overlong forms, surrogates and code points past
// U+10FFFF are ill-formed; the one lossy decoder and the one wording of an ill-formed text live
// here.
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/log/utf8_char.h"

namespace nv {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Why `s` is not well-formed UTF-8, or nothing when it is. Names the first ill-formed sequence:
// "incomplete utf-8 byte sequence from index N" when a well-formed start byte (C2..F4) begins a
// sequence that the end of the text cuts short, else "invalid utf-8 sequence of K bytes from
// index N" with K the bytes of its maximal ill-formed subpart (a stray continuation byte is
// always invalid, never incomplete, wherever it stands).
std::optional<std::string> utf8_error(std::string_view s);

// `bytes` as valid UTF-8: each maximal ill-formed subpart becomes one U+FFFD, the rest is kept.
std::string utf8_lossy(std::string_view bytes);
// Appends utf8_lossy(bytes) to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Appends the encoding of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `s` without the Unicode white space at both ends. A byte sequence that is not valid UTF-8 is
// never treated as white space.
std::string_view trim_unicode(std::string_view s);

}  // namespace nv
