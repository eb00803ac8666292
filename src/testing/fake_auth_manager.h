// An AuthManager for tests: hands out scripted tokens, records every refresh kick, and can be
// told to fail get_token() or a refresh. Safe from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prod/nv_client/client_utils/auth_manager.h"
#include "util/sync/mutex.h"

namespace nv::testing {

class FakeAuthManager final : public AuthManager {
 public:
  explicit FakeAuthManager(std::string token = "test-token",
                           AuthorizationType type = AuthorizationType::JWT)
      : token_(std::move(token)), type_(type) {}

  // get_token() answers from this queue first (a value or an error), then with the current
  // token.
  void script_get_token(Result<std::string> next) {
    MutexLock lock(mu_);
    scripted_.push_back(std::move(next));
  }
  // Every refresh replaces the token by `prefix` + the refresh's number (1, 2, ...), or fails
  // with `refresh_error` when set.
  void set_refresh_error(std::optional<IngestError> error) {
    MutexLock lock(mu_);
    refresh_error_ = std::move(error);
  }
  // Headers the manager adds to every request.
  void set_extra_headers(std::vector<std::pair<std::string, std::string>> headers) {
    MutexLock lock(mu_);
    extra_ = std::move(headers);
  }

  std::vector<RefreshKick> kicks() const {
    MutexLock lock(mu_);
    return kicks_;
  }
  int get_token_calls() const {
    MutexLock lock(mu_);
    return get_token_calls_;
  }
  std::string current_token() const {
    MutexLock lock(mu_);
    return token_;
  }

  Result<std::string> get_token() override {
    MutexLock lock(mu_);
    ++get_token_calls_;
    if (!scripted_.empty()) {
      auto next = std::move(scripted_.front());
      scripted_.pop_front();
      return next;
    }
    return token_;
  }
  AuthorizationType auth_type() const override { return type_; }
  void add_headers(HttpHeaders& headers) const override {
    MutexLock lock(mu_);
    for (const auto& [k, v] : extra_) headers.append(k, v);
  }
  asio::awaitable<Result<std::string>> refresh_auth_token(RefreshKick kick) override {
    MutexLock lock(mu_);
    kicks_.push_back(std::move(kick));
    if (refresh_error_) co_return std::unexpected(*refresh_error_);
    token_ = "refreshed-token-" + std::to_string(kicks_.size());
    co_return token_;
  }

 private:
  mutable Mutex mu_;
  std::string token_ NV_GUARDED_BY(mu_);
  AuthorizationType type_;
  std::deque<Result<std::string>> scripted_ NV_GUARDED_BY(mu_);
  std::optional<IngestError> refresh_error_ NV_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> extra_ NV_GUARDED_BY(mu_);
  std::vector<RefreshKick> kicks_ NV_GUARDED_BY(mu_);
  int get_token_calls_ NV_GUARDED_BY(mu_) = 0;
};

}  // namespace nv::testing
