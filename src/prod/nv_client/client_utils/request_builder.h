// Turns one attempt of a service call into an HTTP request: the default headers, the bearer
// token, a fresh requestId, the call's own headers, the session header, the auth manager's
// headers, the body and the time limit. Plain functions without state; any thread, any number of
// attempts at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prod/ingest_error.h"
#include "prod/nv_client/client_utils/http_client.h"
#include "util/config/lenient.h"
#include "util/execution_env/execution_env.h"
#include "util/stream/stream.h"

namespace nv {

class AuthManager;

inline constexpr std::string_view kSessionHeader = "x-norvane-session";
inline constexpr std::string_view kTokenTypeHeader = "X-Norvane-Authorization-Token-Type";

// The session map of a service answer: empty, or the single entry "x-norvane-session".
using SessionMap = HeaderMap;

// Adds a call's own headers while its request is built (appended after the ones already there).
using HeaderHook = std::function<void(HttpHeaders&)>;

// Appends one header per entry of `overrides` (the configuration's data_header_overrides), in the
// map's order. An entry named like a header already present adds a further value; it does not
// replace it. What the insert calls' header hooks end with.
void append_header_overrides(const HeaderOverrides& overrides, HttpHeaders& headers);
// A hook that appends the overrides as above.
HeaderHook header_overrides_hook(HeaderOverrides overrides);

// What a call sends as its body. Fixed per call site and read by every attempt; each attempt
// gets a fresh body over the same bytes, so a retried request resends the whole payload and the
// payload is never copied per attempt.
class ApiBody {
 public:
  enum class Kind { Json, Rows, Form };

  // A serialised JSON record or text; sent with Content-Type application/json.
  static ApiBody json(std::string text);
  // A batch's NDJSON payload, read through a new stream over its chunks for every attempt. Its
  // headers (content type, encoding, lengths) come from the call's header hook.
  static ApiBody rows(Stream payload);
  // An application/x-www-form-urlencoded body; its Content-Type is set unless the request
  // already has one.
  static ApiBody form(const std::vector<std::pair<std::string, std::string>>& fields);

  Kind kind() const { return kind_; }
  // Exact byte count.
  std::uint64_t size() const;
  // The body of one attempt.
  RequestBody for_attempt() const;

 private:
  ApiBody(Kind kind, std::shared_ptr<const std::string> bytes, std::optional<Stream> rows)
      : kind_(kind), bytes_(std::move(bytes)), rows_(std::move(rows)) {}
  Kind kind_;
  std::shared_ptr<const std::string> bytes_;
  std::optional<Stream> rows_;
};

// User-Agent (the given text, or kUnknownUserAgent when it holds a byte a header value cannot
// carry), Accept "application/json", Accept-Charset "UTF-8" and the token-type header of the
// auth manager's credential kind, in this order.
HttpHeaders default_headers(const AuthManager& auth_manager, std::string_view user_agent);

// The session map of a response: its first x-norvane-session value when that value holds only
// TAB and visible ASCII, else empty.
SessionMap capture_session_header(const HttpHeaders& response_headers);

// The x-norvane-session value of a session map, if any.
std::optional<std::string> session_header_value(const SessionMap& session);

// Builds the request of one attempt. Fails with HttpClientNonRetryableError "UnsupportedMethod"
// for a method other than GET, POST, PUT and DELETE, and "RequestBuilderBuildFailed" (the first
// failure as source) when the URL does not parse or is not http(s), or a header name or value
// cannot be carried (control characters are refused, never sent).
Result<HttpRequest> build_request(std::string_view api_name, std::string_view url,
                                  std::string_view token, HttpMethod method, const ApiBody* body,
                                  const HeaderHook& header_hook, const AuthManager& auth_manager,
                                  std::chrono::nanoseconds timeout,
                                  const std::optional<std::string>& session,
                                  std::string_view user_agent);

}  // namespace nv
