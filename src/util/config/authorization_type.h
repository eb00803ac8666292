// The kind of authentication of a client, chosen by the configuration key `authorization_type`.
// A plain value; any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string_view>

#include "util/log/enum_names.h"

namespace nv {

enum class AuthorizationType : std::uint8_t {
  JWT = 0,  // key-pair JWT, the default
  OAuth = 1,
  PAT = 2,   // programmatic access token
  KAVO = 3,  // container-service token
};

// "JWT", "OAuth", "PAT" or "KAVO".
constexpr std::string_view to_string(AuthorizationType t) {
  constexpr EnumName<AuthorizationType> kNames[] = {{AuthorizationType::JWT, "JWT"},
                                                    {AuthorizationType::OAuth, "OAuth"},
                                                    {AuthorizationType::PAT, "PAT"},
                                                    {AuthorizationType::KAVO, "KAVO"}};
  return enum_name(kNames, t, "JWT");
}

inline std::ostream& operator<<(std::ostream& os, AuthorizationType t) {
  return os << to_string(t);
}

}  // namespace nv

template <>
struct fmt::formatter<nv::AuthorizationType> : fmt::formatter<std::string_view> {
  auto format(nv::AuthorizationType t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(nv::to_string(t), ctx);
  }
};
