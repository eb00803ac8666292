/*
 * Reads one variable with getenv and copies its value, treating a value that is not valid UTF-8 as
 * unset.
 */
#include "util/execution_env/env.h"

#include <cstdlib>

#include "util/text/utf8.h"

namespace nv {

std::optional<std::string> process_env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace nv
