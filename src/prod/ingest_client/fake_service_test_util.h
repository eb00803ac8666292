// A loopback stand-in for the service a client talks to, for test programs only: the account
// hostname lookup, the scoped token exchange, the pipe information, the bulk channel status,
// channel open and drop, and telemetry. Each route can be told to fail; every request is kept.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "prod/channel_status_cache/status_test_util.h"
#include "testing/http_test_server.h"
#include "util/sync/mutex.h"
#include "util/text/base64.h"

namespace nv::testing {

// The routes of the fake service.
enum class Route { Hostname, OAuthToken, ScopedToken, PipeInfo, BulkStatus, OpenChannel, DropChannel, Telemetry, Other };

// Exact paths and suffixes are tested before the "/channels/" substring, so a path ending in
// ":bulk-channel-status" that also contains "/channels/" counts as BulkStatus. Under "/channels/",
// DELETE is a drop and every other method an open.
inline Route route_of(const RecordedRequest& r) {
  if (r.path == "/v2/streaming/hostname") return Route::Hostname;
  if (r.path == "/oauth/token") return Route::ScopedToken;
  if (r.path == "/oauth/token-request") return Route::OAuthToken;
  if (r.path.ends_with(":pipe-info")) return Route::PipeInfo;
  if (r.path.ends_with(":bulk-channel-status")) return Route::BulkStatus;
  if (r.path.find("/channels/") != std::string::npos) {
    return r.method == "DELETE" ? Route::DropChannel : Route::OpenChannel;
  }
  if (r.path == "/telemetry/send/sessionless") return Route::Telemetry;
  return Route::Other;
}

class FakeService {
 public:
  // wall_start_s_ anchors the expiry times handed out: the scoped token and the stage credentials
  // both expire 100000 s after it.
  explicit FakeService(std::uint64_t wall_start_s) : wall_start_s_(wall_start_s) {}

  // Answer every request of `route` with `status` (and an error body carrying `code`).
  void fail(Route route, int status, std::string code = "ERR_TEST") {
    MutexLock lock(mu_);
    failures_[route] = {status, std::move(code)};
  }
  // Answer the next `n` requests of `route` that way, then normally again.
  void fail_times(Route route, int n, int status, std::string code) {
    MutexLock lock(mu_);
    // A later fail_times for the same route replaces the remaining count rather than adding to it.
    counted_failures_[route] = {n, {status, std::move(code)}};
  }
  void heal(Route route) {
    MutexLock lock(mu_);
    // Clears both kinds of scripted failure for the route; a held route stays held.
    failures_.erase(route);
    counted_failures_.erase(route);
  }
  // Hold every answer of `route` until the server releases held answers.
  void hold(Route route) {
    MutexLock lock(mu_);
    held_.insert(route);
  }
  // Answer the requests of `route` that come from now on at once again.
  void stop_holding(Route route) {
    MutexLock lock(mu_);
    held_.erase(route);
  }
  // Channels the bulk status reports.
  void set_channel(const std::string& name) {
    MutexLock lock(mu_);
    known_.insert(name);
  }
  // Filters the full request log by route under the lock and returns copies, so callers can read
  // them while answers continue.
  std::vector<RecordedRequest> requests(Route route) const {
    MutexLock lock(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
      if (route_of(r) == route) out.push_back(r);
    }
    return out;
  }

  ScriptedResponse answer(const RecordedRequest& req) {
    MutexLock lock(mu_);
    // Every request is logged before any failure is applied, so failed and held requests still
    // show in requests().
    requests_.push_back(req);
    Route route = route_of(req);
    ScriptedResponse out = ok(route, req);
    // A permanent failure wins over a counted one, and while it is set the counted failure's count
    // is not spent. For example, fail_times(route, 2, 503, code) answers two requests with 503 and
    // the third normally.
    if (auto it = failures_.find(route); it != failures_.end()) {
      out = error(it->second.first, it->second.second);
    } else if (auto c = counted_failures_.find(route); c != counted_failures_.end() && c->second.first > 0) {
      --c->second.first;
      out = error(c->second.second.first, c->second.second.second);
    }
    // Holding applies to failures and successes alike; the server decides when a held answer goes
    // out.
    out.hold = held_.contains(route);
    return out;
  }

 private:
  static ScriptedResponse error(int status, const std::string& code) {
    return {.status = status,
            .body = fmt::format(R"({{"code":"{}","message":"scripted failure"}})", code)};
  }

  ScriptedResponse ok(Route route, const RecordedRequest& req) NV_REQUIRES(mu_) {
    switch (route) {
      case Route::Hostname:
        return {.status = 200, .body = "127.0.0.1", .content_type = "text/plain"};
      case Route::OAuthToken:
        return {.status = 200, .body = R"({"access_token":"oauth-access","expires_in":3600})"};
      case Route::ScopedToken: {
        // The exp claim is wall_start_s_ + 100000, so with wall_start_s_ = 1000 it is 101000. The
        // body is the base64url header, a dot, the base64url claims, and a fixed last part.
        std::string claims = fmt::format(R"({{"exp":{}}})", wall_start_s_ + 100000);
        return {.status = 200,
                .body = base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                        base64url_encode(claims) + ".c2ln",
                .content_type = "text/plain"};
      }
      case Route::PipeInfo:
        // expiry_time_ms is the same moment as the token's exp, in milliseconds: (1000 + 100000) *
        // 1000 = 101000000 for wall_start_s_ = 1000.
        return {.status = 200,
                .body = fmt::format(
                    R"({{"stage_location":{{"expiry_time_ms":{},"location_type":"S3",)"
                    R"("use_s3_regional_url":false,"location":"bucket/path","region":"r",)"
                    R"("creds":{{"AWS_KEY_ID":"k","AWS_SECRET_KEY":"s","AWS_TOKEN":"t"}}}},)"
                    R"("encryption_info":{{"pipe_key":"a2V5","pipe_key_id":"7","diversifier":"d"}},)"
                    R"("parameter_overrides":{{"binary_input_format":"HEX"}}}})",
                    (wall_start_s_ + 100000) * 1000)};
      case Route::BulkStatus: {
        // Reports only the names set with set_channel, each with offset token "tok", and leaves
        // unknown names out of channel_statuses. A body without channel_names throws from at().
        auto names = nlohmann::json::parse(req.body).at("channel_names");
        nlohmann::json statuses = nlohmann::json::object();
        for (const auto& n : names) {
          if (known_.contains(n.get<std::string>())) {
            statuses[n.get<std::string>()] = channel_status_json(n.get<std::string>(), "tok");
          }
        }
        return {.status = 200, .body = nlohmann::json{{"channel_statuses", statuses}}.dump()};
      }
      case Route::OpenChannel: {
        // The channel name is the last path segment, and its continuation token is "ct-" followed
        // by that name.
        std::string name = req.path.substr(req.path.rfind('/') + 1);
        return {.status = 200,
                .body = nlohmann::json{{"next_continuation_token", "ct-" + name},
                                       {"channel_status", channel_status_json(name, "tok")}}
                            .dump()};
      }
      case Route::DropChannel:
        return {.status = 200, .body = R"({"last_committed_offset_token":"tok"})"};
      case Route::Telemetry:
        return {.status = 200, .body = R"({"data":"","success":true})"};
      case Route::Other:
        break;
    }
    // Route::Other falls through to a 404 with an empty JSON object.
    return {.status = 404, .body = "{}"};
  }

  std::uint64_t wall_start_s_;
  mutable Mutex mu_;
  std::map<Route, std::pair<int, std::string>> failures_ NV_GUARDED_BY(mu_);
  // Per route: the remaining count, then the status and error code.
  std::map<Route, std::pair<int, std::pair<int, std::string>>> counted_failures_
      NV_GUARDED_BY(mu_);
  std::set<Route> held_ NV_GUARDED_BY(mu_);
  std::set<std::string> known_ NV_GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ NV_GUARDED_BY(mu_);
};

}  // namespace nv::testing
