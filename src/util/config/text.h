// Small Unicode helpers over UTF-8 texts that the configuration's readers and checks need:
// trimming of Unicode white space and comparison of a lower-cased text with an ASCII word.
// Pure functions, callable from any thread.
#pragma once

#include <string_view>

namespace nv::config_text {

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `s` without the Unicode white space at both ends. A byte sequence that is not valid UTF-8 is
// never treated as white space.
std::string_view trim_unicode(std::string_view s);

// True when the full Unicode lower-casing of `s` is exactly `lower_ascii` (which must be ASCII
// lower case). Besides the ASCII letters only U+212A KELVIN SIGN lower-cases into ASCII ('k');
// every other non-ASCII character makes the comparison fail.
bool lowercase_equals(std::string_view s, std::string_view lower_ascii);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace nv::config_text
