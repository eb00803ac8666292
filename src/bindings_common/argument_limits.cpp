#include "bindings_common/argument_limits.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace nv {

IngestError argument_too_long(std::string_view argument, std::size_t limit) {
  return IngestError{errors::InvalidArgument{
      std::string(argument),
      fmt::format("{} is longer than the limit of {} bytes", argument, limit), nullptr}};
}

IngestError property_value_too_long(std::string_view key, std::size_t limit) {
  return IngestError{errors::InvalidArgument{
      "properties", fmt::format("the value of {} is longer than the limit of {} bytes", key, limit),
      nullptr}};
}

Result<void> check_argument_size(std::string_view argument, std::size_t size, std::size_t limit) {
  if (size > limit) return std::unexpected(argument_too_long(argument, limit));
  return {};
}

Result<void> PropertiesBudget::add(std::size_t key_bytes, std::size_t value_bytes) {
  // Each term is at most the limit already (checked as it was copied): no overflow.
  used_ += key_bytes + value_bytes;
  return check_argument_size("properties", used_, kMaxTextBytes);
}

Result<std::size_t> c_text_length(const char* s, std::string_view argument, std::size_t limit) {
  if (s == nullptr) return 0;
  const std::size_t length = ::strnlen(s, limit + 1);
  if (length > limit) return std::unexpected(argument_too_long(argument, limit));
  return length;
}

}  // namespace nv
