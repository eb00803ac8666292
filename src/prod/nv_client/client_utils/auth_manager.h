// The token-manager interface that every service request is authorized through, and the kick
// that asks a manager for a new token after the service refused the current one. It sits with
// the request engine that calls it; the token managers (prod/security) implement it.
// Managers are shared objects; every operation may be called from any runtime thread at once.
// A manager lives as long as its last holder; those that own a refresh worker stop it in
// shutdown() (or when they are destroyed).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "util/config/authorization_type.h"
#include "util/log/enum_names.h"
#include "util/text/secret.h"

namespace nv {

// The value of the "X-Norvane-Authorization-Token-Type" header for a credential kind. A Kavo
// container token travels as an OAuth access token.
constexpr std::string_view token_type_name(AuthorizationType t) {
  constexpr EnumName<AuthorizationType> kNames[] = {
      {AuthorizationType::JWT, "KEYPAIR_JWT"},
      {AuthorizationType::OAuth, "OAUTH"},
      {AuthorizationType::PAT, "PROGRAMMATIC_ACCESS_TOKEN"},
      {AuthorizationType::KAVO, "OAUTH"}};
  return enum_name(kNames, t, "OAUTH");
}

// Asks a manager for a fresh token. `stale_token` is the token the service refused; a refresh
// worker refreshes only when it equals the token it last obtained, so a burst of refusals of
// one token folds into one refresh. Holds a token: never log or format `stale_token`.
struct RefreshKick {
  std::string source;       // who asks: the API name of the refused call
  std::string reason;       // why: "401 error with client request"
  SecretString stale_token;  // the refused token
};

class AuthManager {
 public:
  virtual ~AuthManager() = default;

  // The token for the next request attempt. Never waits: managers with a refresh worker
  // return their cached token (or an error when it is missing or expired).
  virtual Result<std::string> get_token() = 0;

  // The credential kind, sent as the token-type header.
  virtual AuthorizationType auth_type() const = 0;

  // Adds the manager's own headers to the headers of a request being built (appended after
  // those already there). Most managers add none.
  virtual void add_headers(HttpHeaders& headers) const { (void)headers; }

  // Called after the service refused `kick.stale_token` (HTTP 401/403). Yields a token the
  // caller may ignore: the next attempt calls get_token() again.
  virtual asio::awaitable<Result<std::string>> refresh_auth_token(RefreshKick kick) = 0;

  // Stops the manager's background refresh, if it has one.
  virtual Result<void> shutdown() { return {}; }
};

using SharedAuthManager = std::shared_ptr<AuthManager>;

}  // namespace nv
