// A loopback stand-in for the service's bulk channel status endpoint, for test programs only:
// answers each request with the statuses of the known channels among those asked for, or with
// a scripted failure status, and keeps the names of every request.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/http_test_server.h"
#include "util/sync/mutex.h"

namespace nv::testing {

inline nlohmann::json channel_status_json(const std::string& name, const std::string& token) {
  return {{"database_name", "DB"},      {"schema_name", "SCH"},      {"pipe_name", "PIPE"},
          {"channel_name", name},       {"channel_status_code", "SUCCESS"},
          {"last_committed_offset_token", token},
          {"created_on_ms", 1},         {"rows_inserted", 2},        {"rows_parsed", 3},
          {"rows_error_count", 0}};
}

class FakeStatusService {
 public:
  // Channels the service reports, with their committed offset token.
  void set_channel(const std::string& name, const std::string& token) {
    MutexLock lock(mu_);
    known_[name] = token;
  }
  // Answer every request with this status (and an error body) while set.
  void fail_with(std::optional<int> status) {
    MutexLock lock(mu_);
    fail_ = status;
  }
  std::vector<std::vector<std::string>> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }
  std::size_t request_count() const {
    MutexLock lock(mu_);
    return requests_.size();
  }

  ScriptedResponse answer(const RecordedRequest& req) {
    MutexLock lock(mu_);
    std::vector<std::string> names =
        nlohmann::json::parse(req.body).at("channel_names").get<std::vector<std::string>>();
    requests_.push_back(names);
    if (fail_) {
      return {.status = *fail_, .body = R"({"code":"ERR_TEST","message":"scripted failure"})"};
    }
    nlohmann::json statuses = nlohmann::json::object();
    for (const auto& n : names) {
      if (auto it = known_.find(n); it != known_.end()) {
        statuses[n] = channel_status_json(n, it->second);
      }
    }
    return {.status = 200, .body = nlohmann::json{{"channel_statuses", statuses}}.dump()};
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> known_ NV_GUARDED_BY(mu_);
  std::optional<int> fail_ NV_GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> requests_ NV_GUARDED_BY(mu_);
};

}  // namespace nv::testing
