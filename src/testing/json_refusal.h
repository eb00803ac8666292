// The texts of the strict JSON reader's refusals, for the record tests: the message with its
// position, and what reading a body as a record gives. Test programs only; pure, any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/json/strict_json.h"

namespace nv::testing {

// "msg at line 1 column N", N being the length of the text that was read when reading stopped.
inline std::string at(std::string_view message, std::string_view read_so_far) {
  return std::string(message) + " at line 1 column " + std::to_string(read_so_far.size());
}

// "ok" when `body` reads as a T, else the text of the refusal.
template <typename T>
std::string error_of(std::string_view body) {
  auto r = json::from_str<T>(body);
  if (r) return "ok";
  return r.error().to_string();
}

}  // namespace nv::testing
