// Matching of a configured account URL ("https://acct.region.host.com:443/") with the account
// URL pattern, whose \w and \d are the Unicode word and digit classes. The pattern is compiled
// once per process; matching is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"

namespace nv {

// The account URL pattern, character for character.
inline constexpr std::string_view kAccountUrlRegex =
    R"(^(https?://)?((([\w\d-]+)(\.[\w\d-]+){2,})(:(\d+))?)/?$)";

// The groups of a match that the endpoint is built from; a group that took no part is none.
struct AccountUrlMatch {
  std::optional<std::string> scheme;  // group 1: "http://" or "https://"
  std::optional<std::string> host;    // group 3
  std::optional<std::string> port;    // group 7: the port digits, of any script
};

// `url` as an error may show it: user information ("user:password@" before the host) becomes
// "***@", so a password written into the URL never reaches an error text or a log.
std::string redact_url_user_info(std::string_view url);

// None when `url` does not match; a Fatal error when the pattern cannot be compiled.
Result<std::optional<AccountUrlMatch>> match_account_url(std::string_view url);

}  // namespace nv
