// Debug texts of the service records, in the "Name { field: value, ... }" form, and the fmt
// formatter that writes a record's debug text ("{}" of a record is its fmt_debug()).
// Pure functions; any thread.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/text/secret.h"

namespace nv {

// Builds "Name { a: 1, b: Some(\"x\") }".
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) { out_ += " {"; }

  DebugStruct& field(std::string_view name, std::string_view raw);  // value written as given
  DebugStruct& text(std::string_view name, std::string_view v);     // quoted
  DebugStruct& text(std::string_view name, const std::string& v) {
    return text(name, std::string_view(v));
  }
  DebugStruct& text(std::string_view name, const std::optional<std::string>& v);
  DebugStruct& boolean(std::string_view name, bool v);
  DebugStruct& boolean(std::string_view name, const std::optional<bool>& v);
  DebugStruct& number(std::string_view name, std::uint64_t v);
  DebugStruct& number(std::string_view name, std::int64_t v);
  DebugStruct& number(std::string_view name, const std::optional<std::uint64_t>& v);
  DebugStruct& number(std::string_view name, const std::optional<std::int64_t>& v);
  // A secret: "<redacted>" when present, never the value.
  DebugStruct& secret(std::string_view name, std::string_view v);
  DebugStruct& secret(std::string_view name, const std::string& v) {
    return secret(name, std::string_view(v));
  }
  DebugStruct& secret(std::string_view name, const std::optional<std::string>& v);
  DebugStruct& secret(std::string_view name, const std::optional<SecretString>& v) {
    return secret(name, v ? std::optional<std::string>("") : std::nullopt);
  }

  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace nv

// fmt::format("{}", record) writes record.fmt_debug().
#define NV_RECORD_FORMATTER(Type)                                                            \
  template <>                                                                                \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {                           \
    auto format(const Type& r, fmt::format_context& ctx) const {                             \
      return fmt::formatter<std::string_view>::format(std::string_view(r.fmt_debug()), ctx); \
    }                                                                                        \
  }
