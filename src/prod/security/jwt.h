// The key-pair JWT token manager: signs a fresh RS256 JWT for every request attempt with the
// user's RSA private key. Immutable after create(); any thread may call it at once. Owns no
// task, so shutdown() has nothing to stop.
#pragma once

#include <memory>
#include <string>

#include "prod/client_identifier.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "prod/security/private_key.h"
#include "util/config/config.h"
#include "util/time/clock.h"

namespace nv {

// The claims signed into every key-pair JWT. Both times are milliseconds since the epoch.
struct KeyPairClaims {
  std::string iss;
  std::string sub;
  std::string scp;  // written only when not empty
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;  // iat + 59 minutes

  // {"iss":..,"sub":..,["scp":..,]"iat":N,"exp":N}
  std::string to_json() const;
};

inline constexpr std::uint64_t kKeyPairJwtLifetimeMs = 3'540'000;

class JWTManager final : public AuthManager {
 public:
  // Reads the key (`private_key`, else the file `private_key_file`; decrypted with
  // `private_key_passphrase` when one is set) and prepares the claims of `account`, `user` and
  // `role`. `clock` gives the wall time of iat.
  static Result<std::shared_ptr<JWTManager>> create(const ClientIdentifier& client_identifier,
                                                    const Config& config,
                                                    std::shared_ptr<Clock> clock);

  Result<std::string> get_token() override;
  AuthorizationType auth_type() const override { return AuthorizationType::JWT; }
  // The kick is not looked at: every token is freshly signed anyway.
  asio::awaitable<Result<std::string>> refresh_auth_token(RefreshKick kick) override;

  const std::string& sub() const { return sub_; }
  const std::string& iss() const { return iss_; }
  const std::string& scp() const { return scp_; }

 private:
  JWTManager(std::string client_identifier, std::string sub, std::string iss, std::string scp,
             security::RsaPrivateKey key, std::shared_ptr<Clock> clock);

  std::string client_identifier_;
  std::string sub_;
  std::string iss_;
  std::string scp_;
  security::RsaPrivateKey key_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace nv
