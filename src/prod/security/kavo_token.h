// The Kavo container-service token manager. The container platform places a workload-identity
// token (this manager's bearer token) and an optional service token (sent as the header
// "x-norvane-kavo-token" on every request) in two files and replaces them while the job runs;
// the manager reads both at creation and re-reads them every 600 seconds (less the refresh
// buffer) and at once when a request was refused, through its TokenRefreshWorker.
// Any runtime thread may call it at once. Its worker stops with shutdown() or when the manager
// is destroyed; the worker's task holds only a weak_ptr to it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "prod/client_identifier.h"
#include "prod/nv_client/client_utils/auth_manager.h"
#include "prod/security/token_refresh_worker.h"
#include "util/config/config.h"
#include "util/execution_env/env.h"
#include "util/sync/mutex.h"
#include "util/time/clock.h"
#include "util/text/secret.h"

namespace nv {

inline constexpr std::string_view kKavoTokenPathEnv = "NORVANE_KAVO_TOKEN_PATH";
inline constexpr std::string_view kKavoServiceTokenPathEnv = "NORVANE_KAVO_SERVICE_TOKEN_PATH";
inline constexpr std::string_view kKavoServiceTokenHeader = "x-norvane-kavo-token";
inline constexpr std::chrono::seconds kKavoTokenLifetime{600};

class KavoTokenManager final : public AuthManager,
                               public TokenRefresher,
                               public std::enable_shared_from_this<KavoTokenManager> {
 public:
  // Chooses the two paths (the environment variable when set and valid UTF-8, even when empty;
  // else the configuration key), reads both files and starts the worker.
  static Result<std::shared_ptr<KavoTokenManager>> create(const ClientIdentifier& client_identifier,
                                                          const Config& config,
                                                          ClientErrorSender error_channel,
                                                          std::shared_ptr<Clock> clock,
                                                          const EnvGetter& env = process_env_text);

  // The trimmed workload token; AuthTokenError when the file cannot be read or is blank.
  static Result<std::string> read_workload_token(const std::string& path,
                                                 const std::string& client_identifier);
  // The trimmed service token, or none when the file cannot be read (warned) or is blank.
  static std::optional<std::string> read_service_token(const std::string& path);

  // Re-reads both files (the refresh of the worker); the lifetime is always 600 seconds.
  asio::awaitable<Result<RefreshedToken>> reload();

  // AuthManager.
  Result<std::string> get_token() override;
  AuthorizationType auth_type() const override { return AuthorizationType::KAVO; }
  void add_headers(HttpHeaders& headers) const override;
  asio::awaitable<Result<std::string>> refresh_auth_token(RefreshKick kick) override;
  Result<void> shutdown() override { return worker_.shutdown(); }
  // Whether the refresh task was started and has ended.
  bool refresh_task_finished() const { return worker_.is_finished(); }

  // TokenRefresher.
  Result<std::string> cached_token() override { return get_token(); }
  asio::awaitable<Result<RefreshedToken>> refresh() override { return reload(); }

  const std::string& token_path() const { return token_path_; }
  const std::string& service_token_path() const { return service_token_path_; }

  KavoTokenManager(const ClientIdentifier& client_identifier, std::string token_path,
                   std::string service_token_path, std::string token,
                   std::optional<std::string> service_token, ClientErrorSender error_channel,
                   std::shared_ptr<Clock> clock);

 private:
  std::string client_identifier_;
  std::string token_path_;
  std::string service_token_path_;
  mutable SharedMutex mutex_;
  SecretString token_ NV_GUARDED_BY(mutex_);
  std::optional<SecretString> service_token_ NV_GUARDED_BY(mutex_);
  TokenRefreshWorker worker_;
};

}  // namespace nv
