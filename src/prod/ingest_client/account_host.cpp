/*
 * Text rules applied at client creation to the account host and the OAuth token URL.
 */
#include "prod/ingest_client/account_host.h"

#include <algorithm>

#include "prod/security/oauth.h"

namespace nv {

std::string rewrite_account_host(std::string_view host) {
  constexpr std::string_view kIngest = ".ingest";
  auto at = host.find(kIngest);
  if (at == std::string_view::npos) return std::string(host);
  std::string out(host.substr(0, at));
  // Only the part before the first ".ingest" changes, so "my_acct.ingest.x_y" gives
  // "my-acct.ingest.x_y".
  std::replace(out.begin(), out.end(), '_', '-');
  out += host.substr(at);
  return out;
}

Result<std::string> checked_oauth_token_url(const Config& config) {
  std::string url = resolve_oauth_token_url(config);
  // An empty resolved URL becomes a ConfigError naming the configured endpoint value.
  if (url.empty()) {
    return std::unexpected(IngestError{errors::ConfigError{
        "oauth_token_endpoint", config.oauth_token_endpoint,
        "oauth_token_endpoint must name a URL, not only white space or slashes"}});
  }
  return url;
}

}  // namespace nv
