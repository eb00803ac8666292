// Reading the C callers' text arguments. Pure function, callable from any thread; it keeps
// nothing past the call.
#pragma once

#include <string>

#include "util/text/utf8.h"

namespace nv {

// A C text read as UTF-8, ill-formed bytes replaced; NULL reads as the empty text.
inline std::string c_text(const char* s) { return s == nullptr ? std::string() : utf8_lossy(s); }

}  // namespace nv
