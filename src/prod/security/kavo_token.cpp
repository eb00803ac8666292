#include "prod/security/kavo_token.h"

#include <fmt/format.h>

#include <mutex>

#include "util/sync/mutex.h"
#include "util/text/file_read.h"
#include "prod/security/log.h"
#include "util/text/utf8.h"

namespace nv {
namespace {

using security::kKavoTarget;

std::string choose_path(const EnvGetter& env, std::string_view variable,
                        const std::string& configured) {
  if (auto value = env(variable); value && is_valid_utf8(*value)) return *value;
  return configured;
}

}  // namespace

KavoTokenManager::KavoTokenManager(const ClientIdentifier& client_identifier,
                                   std::string token_path, std::string service_token_path,
                                   std::string token, std::optional<std::string> service_token,
                                   ClientErrorSender error_channel, std::shared_ptr<Clock> clock)
    : client_identifier_(client_identifier.to_string()),
      token_path_(std::move(token_path)),
      service_token_path_(std::move(service_token_path)),
      token_(std::move(token)),
      service_token_(std::move(service_token)),
      worker_("KavoTokenManager", client_identifier, std::move(error_channel), std::move(clock)) {}

Result<std::shared_ptr<KavoTokenManager>> KavoTokenManager::create(
    const ClientIdentifier& client_identifier, const Config& config,
    ClientErrorSender error_channel, std::shared_ptr<Clock> clock, const EnvGetter& env) {
  std::string token_path = choose_path(env, kKavoTokenPathEnv, config.kavo_token_path);
  std::string service_path =
      choose_path(env, kKavoServiceTokenPathEnv, config.kavo_service_token_path);
  NV_LOG_INFO(kKavoTarget, "Creating KavoTokenManager reading from: {}, service_token_path: {}",
              token_path, service_path);
  const std::string id = client_identifier.to_string();
  auto token = read_workload_token(token_path, id);
  if (!token) return std::unexpected(std::move(token).error());
  auto service_token = read_service_token(service_path);

  auto manager = std::make_shared<KavoTokenManager>(
      client_identifier, std::move(token_path), std::move(service_path), *token,
      std::move(service_token), std::move(error_channel), std::move(clock));
  auto started =
      manager->worker_.start(*token, kKavoTokenLifetime, std::weak_ptr<TokenRefresher>(manager),
                             config.auth_refresh_buffer_duration_seconds);
  if (!started) return std::unexpected(std::move(started).error());
  NV_LOG_INFO(kKavoTarget, "KavoTokenManager successfully created for client_identifier={}", id);
  return manager;
}

Result<std::string> KavoTokenManager::read_workload_token(const std::string& path,
                                                          const std::string& client_identifier) {
  auto text = read_text_file(path);
  if (!text) {
    return std::unexpected(IngestError{errors::AuthTokenError{
        client_identifier,
        fmt::format("Failed to read KAVO token from {}: {}", path, text.error())}});
  }
  std::string_view token = trim_unicode(*text);
  if (token.empty()) {
    return std::unexpected(IngestError{errors::AuthTokenError{
        client_identifier, fmt::format("KAVO token file at {} is empty", path)}});
  }
  NV_LOG_INFO(kKavoTarget, "Read KAVO workload-identity token (length: {}) for client={}",
              token.size(), client_identifier);
  return std::string(token);
}

std::optional<std::string> KavoTokenManager::read_service_token(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) {
    NV_LOG_WARN(kKavoTarget,
                "KAVO service token not available at {}: {}. X-Norvane-Kavo-Token will not be "
                "sent. Ensure enableCustomCredentials: true is set in the KAVO job spec if this "
                "is unexpected.",
                path, text.error());
    return std::nullopt;
  }
  std::string_view token = trim_unicode(*text);
  if (token.empty()) return std::nullopt;
  NV_LOG_INFO(kKavoTarget, "KAVO service identifier token loaded from {}", path);
  return std::string(token);
}

asio::awaitable<Result<RefreshedToken>> KavoTokenManager::reload() {
  // Both files are read before the lock is taken: requests keep reading the old values
  // meanwhile.
  auto token = read_workload_token(token_path_, client_identifier_);
  if (!token) co_return std::unexpected(std::move(token).error());
  auto service_token = read_service_token(service_token_path_);
  {
    WriterLock lock(mutex_);
    token_ = *token;
    service_token_ = std::move(service_token);
  }
  NV_LOG_INFO(kKavoTarget, "KavoTokenManager: tokens re-read for client_identifier={}",
              client_identifier_);
  co_return RefreshedToken{std::move(*token), kKavoTokenLifetime};
}

Result<std::string> KavoTokenManager::get_token() {
  ReaderLock lock(mutex_);
  return token_;
}

void KavoTokenManager::add_headers(HttpHeaders& headers) const {
  ReaderLock lock(mutex_);
  if (service_token_) headers.append(std::string(kKavoServiceTokenHeader), *service_token_);
}

asio::awaitable<Result<std::string>> KavoTokenManager::refresh_auth_token(RefreshKick kick) {
  // Keeps the manager alive while the caller waits, whoever else lets go of it.
  auto self = shared_from_this();
  co_return co_await worker_.refresh_and_wait(std::move(kick), *self);
}

}  // namespace nv
