// Text encodings shared by the token managers: RFC 3986 percent-encoding and Unicode
// upper-casing (Base64 is prod/base64.h). Plain functions without state; callable from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace nv::security {

// RFC 3986 percent-encoding: every byte outside A-Z, a-z, 0-9, "-", ".", "_", "~" as %XX.
std::string percent_encode(std::string_view text);

// The full Unicode upper-case mapping of UTF-8 text, without the language-specific rules: ASCII
// a-z to A-Z, a letter to its capital ("é" to "É"), and the letters whose capital is several
// characters expand ("ß" becomes "SS", "ﬁ" becomes "FI"). Bytes that are not valid UTF-8 are
// kept as they are.
std::string to_upper_unicode(std::string_view text);

}  // namespace nv::security
