// The programmatic access token manager: hands out the configured long-lived token unchanged.
// Immutable; any thread may call it at once. Owns no task.
#pragma once

#include <memory>
#include <string>

#include "prod/client_identifier.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "util/config/config.h"
#include "util/text/secret.h"

namespace nv {

class PATManager final : public AuthManager {
 public:
  // Takes `personal_access_token` exactly as configured (surrounding white space kept); fails
  // with AuthTokenError "PAT token is empty" when it is empty or white space only.
  static Result<std::shared_ptr<PATManager>> create(const ClientIdentifier& client_identifier,
                                                    const Config& config);

  Result<std::string> get_token() override { return token_; }
  AuthorizationType auth_type() const override { return AuthorizationType::PAT; }
  // The same token again: a refused token stays refused, and the request engine gives up after
  // its refresh limit.
  asio::awaitable<Result<std::string>> refresh_auth_token(RefreshKick kick) override;

 private:
  PATManager(std::string client_identifier, SecretString token)
      : client_identifier_(std::move(client_identifier)), token_(std::move(token)) {}
  std::string client_identifier_;
  SecretString token_;
};

}  // namespace nv
