// Case mapping and comparison of UTF-8 text, and RFC 3986 percent-encoding: the full Unicode
// upper- and lower-casing (user-agent language, JWT issuer and subject), comparison of a
// configuration word with an ASCII keyword, and ASCII-insensitive comparison of header names.
// Pure functions without state, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nv {

// RFC 3986 percent-encoding: every byte outside A-Z, a-z, 0-9, "-", ".", "_", "~" as %XX.
std::string percent_encode(std::string_view text);

// The full Unicode upper-case mapping of UTF-8 text, without the language-specific rules: ASCII
// a-z to A-Z, a letter to its capital ("é" to "É"), and the letters whose capital is several
// characters expand ("ß" becomes "SS", "ﬁ" becomes "FI"). Bytes that are not valid UTF-8 are
// kept as they are.
std::string to_upper_unicode(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (special and final-sigma mappings included). Bytes
// that are not valid UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view text);

// True when the full Unicode lower-casing of `s` is exactly `lower_ascii` (which must be ASCII
// lower case). Besides the ASCII letters only U+212A KELVIN SIGN lower-cases into ASCII ('k');
// every other non-ASCII character makes the comparison fail.
bool lowercase_equals(std::string_view s, std::string_view lower_ascii);

// True when `a` and `b` are equal once ASCII letters are folded to lower case (header names,
// URL schemes, error codes); other bytes compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace nv
