// Comparison of a configuration text, lower-cased the Unicode way, with an ASCII word (for the
// lenient readers of booleans, special numbers and authorization types).
// Pure functions, callable from any thread.
#pragma once

#include <string_view>

namespace nv::config_text {

// True when the full Unicode lower-casing of `s` is exactly `lower_ascii` (which must be ASCII
// lower case). Besides the ASCII letters only U+212A KELVIN SIGN lower-cases into ASCII ('k');
// every other non-ASCII character makes the comparison fail.
bool lowercase_equals(std::string_view s, std::string_view lower_ascii);

}  // namespace nv::config_text
