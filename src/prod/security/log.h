// Log targets of the token managers (log with the NV_LOG_* macros of util/log, from any thread).
// No secret (key, passphrase, token, client secret) is ever passed to these functions.
#pragma once

#include <string_view>

#include "util/log/log.h"

namespace nv::security {

inline constexpr std::string_view kJwtTarget = "core::prod::security::jwt";
inline constexpr std::string_view kOAuthTarget = "core::prod::security::oauth";
inline constexpr std::string_view kScopedTarget = "core::prod::security::scoped";
inline constexpr std::string_view kKavoTarget = "core::prod::security::kavo_token";
inline constexpr std::string_view kWorkerTarget = "core::prod::security::token_refresh_worker";

}  // namespace nv::security
