#include "prod/nv_client/client_utils/request_builder.h"

#include <curl/curl.h>

#include <algorithm>

#include "prod/nv_client/client_utils/auth_manager.h"
#include "util/text/ascii.h"
#include "util/text/uuid.h"
#include "util/stream/body.h"

namespace nv {

namespace {

// A decimal number of 1 to `digits` digits without a leading zero (0 itself aside), at most `max`.
bool plain_number(std::string_view s, std::size_t digits, unsigned max) {
  if (s.empty() || s.size() > digits || (s.size() > 1 && s[0] == '0')) return false;
  unsigned value = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

// Four decimal numbers 0-255 joined by dots, or a name of letters, digits, dots and hyphens
// that starts with a letter, whose labels are not empty and do not end in a hyphen.
bool plain_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (is_ascii_digit(host[0])) {
    for (int part = 0; part < 4; ++part) {
      const std::size_t dot = host.find('.');
      if ((dot == std::string_view::npos) != (part == 3)) return false;
      if (!plain_number(host.substr(0, dot), 3, 255)) return false;
      host.remove_prefix(dot == std::string_view::npos ? host.size() : dot + 1);
    }
    return true;
  }
  if (!is_ascii_alpha(host[0])) return false;
  char previous = '.';
  for (char c : host) {
    if (c == '.') {
      if (previous == '.' || previous == '-') return false;
    } else if (!is_ascii_alnum(c) && c != '-') {
      return false;
    }
    previous = c;
  }
  return previous != '.' && previous != '-';
}

// A character that a path or query carries as it stands: unreserved, a sub-delimiter, ':', '@',
// '/' or '?' ('%' is checked with what follows it).
bool plain_path_char(char c) {
  return is_ascii_alnum(c) ||
         std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// Longest URL that is_plain_http_url() takes.
constexpr std::size_t kMaxPlainUrlSize = 64 * 1024;

// True for a URL that libcurl's parser takes as it stands, so that it need not be parsed here:
// "http://" or "https://" in lower case; a host of four decimal numbers 0-255, or a name of
// letters, digits, dots and hyphens starting with a letter; an optional port 1-65535; then a
// path and query of unreserved characters, sub-delimiters, ':', '@', '/', '?' and percent
// escapes only (no fragment).
bool is_plain_http_url(std::string_view url) {
  std::size_t at = 0;
  if (url.starts_with("http://")) {
    at = 7;
  } else if (url.starts_with("https://")) {
    at = 8;
  } else {
    return false;
  }
  if (url.size() > kMaxPlainUrlSize) return false;
  const std::size_t slash = url.find('/', at);
  if (slash == std::string_view::npos) return false;
  std::string_view host = url.substr(at, slash - at);
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!plain_number(host.substr(colon + 1), 5, 65535) || host.substr(colon + 1) == "0") {
      return false;
    }
    host = host.substr(0, colon);
  }
  if (!plain_host(host)) return false;
  for (std::size_t i = slash; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '%') {
      if (i + 2 >= url.size() || ascii_hex_value(url[i + 1]) < 0 ||
          ascii_hex_value(url[i + 2]) < 0) {
        return false;
      }
      i += 2;
    } else if (!plain_path_char(c)) {
      return false;
    }
  }
  return true;
}

// An insert-rows payload read straight from its chunks by the HTTP client.
class StreamBodySource final : public HttpBodySource {
 public:
  explicit StreamBodySource(Stream stream) : body_(std::move(stream)) {}
  std::uint64_t size() const override { return body_.size(); }
  std::size_t read(char* dst, std::size_t n) override { return body_.read(dst, n); }
  bool rewind() override {
    body_.rewind();
    return true;
  }

 private:
  HttpBody body_;
};

// Collects the request's headers and keeps the first thing that went wrong.
class Builder {
 public:
  void fail(std::string text) {
    if (!failure_) failure_ = make_cause(std::move(text));
  }
  // Appends a header, or records why it cannot be carried. The value never enters the text: it
  // may be a token or a session value.
  void append(std::string name, std::string value) {
    if (!is_valid_header_name(name)) {
      fail("invalid HTTP header name " + debug_quoted(name));
      return;
    }
    if (!is_valid_header_value(value)) {
      fail("invalid HTTP header value for header " + debug_quoted(name));
      return;
    }
    headers_.append(std::move(name), std::move(value));
  }
  void append_all(const HttpHeaders& extra) {
    for (const auto& [name, value] : extra) append(name, value);
  }
  HttpHeaders& headers() { return headers_; }
  const SharedCause& failure() const { return failure_; }

 private:
  HttpHeaders headers_;
  SharedCause failure_;
};

// A plain URL with requestId appended to its query.
std::string plain_url_with_request_id(std::string_view url, const std::string& request_id) {
  std::string out;
  out.reserve(url.size() + 11 + request_id.size());
  out.append(url);
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) {
    out.push_back('?');
  } else if (query + 1 < url.size()) {
    out.push_back('&');
  }
  out.append("requestId=").append(request_id);
  return out;
}

// Appends requestId to the URL's query, checking on the way that the URL parses and is http(s).
// Returns the URL to send, or the reason it cannot be sent. A plain URL (see is_plain_http_url)
// needs no parse: the parameter is appended as it stands. Any other is parsed by libcurl; one
// that then reads as libcurl writes it back (lower-case scheme, a path, no fragment) gets the
// parameter appended as it stands too, and the rest is rewritten by libcurl.
std::expected<std::string, std::string> url_with_request_id(std::string_view url,
                                                            const std::string& request_id) {
  if (is_plain_http_url(url)) return plain_url_with_request_id(url, request_id);
  ensure_curl_global_init();
  CURLU* u = curl_url();
  if (!u) return std::unexpected("out of memory");
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_url{u};
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string("URL did not parse: ") + curl_url_strerror(rc));
  }
  std::size_t authority = 0;
  if (url.starts_with("http://")) {
    authority = 7;
  } else if (url.starts_with("https://")) {
    authority = 8;
  }
  if (authority != 0 && url.find('/', authority) != std::string_view::npos &&
      url.find('#') == std::string_view::npos) {
    return plain_url_with_request_id(url, request_id);
  }
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected("URL did not parse: no scheme");
  }
  const bool http = ascii_iequals(scheme, "http") || ascii_iequals(scheme, "https");
  curl_free(scheme);
  if (!http) return std::unexpected("URL scheme is neither http nor https");
  const std::string query = "requestId=" + request_id;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_QUERY, query.c_str(), CURLU_APPENDQUERY);
      rc != CURLUE_OK) {
    return std::unexpected(std::string("URL did not parse: ") + curl_url_strerror(rc));
  }
  char* full = nullptr;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &full, 0); rc != CURLUE_OK) {
    return std::unexpected(std::string("URL did not parse: ") + curl_url_strerror(rc));
  }
  std::string out(full);
  curl_free(full);
  return out;
}

}  // namespace

void append_header_overrides(const HeaderOverrides& overrides, HttpHeaders& headers) {
  for (const auto& [name, value] : overrides) headers.append(name, value);
}

HeaderHook header_overrides_hook(HeaderOverrides overrides) {
  return [overrides = std::move(overrides)](HttpHeaders& headers) {
    append_header_overrides(overrides, headers);
  };
}

ApiBody ApiBody::json(std::string text) {
  return ApiBody(Kind::Json, std::make_shared<const std::string>(std::move(text)), std::nullopt);
}

ApiBody ApiBody::rows(Stream payload) {
  return ApiBody(Kind::Rows, nullptr, std::move(payload));
}

ApiBody ApiBody::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  return ApiBody(Kind::Form, std::make_shared<const std::string>(form_urlencode(fields)),
                 std::nullopt);
}

std::uint64_t ApiBody::size() const {
  return rows_ ? rows_->len() : bytes_->size();
}

RequestBody ApiBody::for_attempt() const {
  if (rows_) {
    // A payload in one chunk (a compressed batch) is handed to the HTTP client as it stands.
    const SharedChunks& chunks = rows_->arrays();
    std::size_t non_empty = 0;
    const Chunk* only = nullptr;
    for (const Chunk& c : *chunks) {
      if (!c.empty()) {
        ++non_empty;
        only = &c;
      }
    }
    if (non_empty <= 1) {
      const std::string_view bytes =
          only ? std::string_view(reinterpret_cast<const char*>(only->data()), only->size())
               : std::string_view();
      return RequestBody::view(chunks, bytes);
    }
    // A fresh cursor at the payload's first byte, over the same shared chunks.
    return RequestBody::source(
        std::make_unique<StreamBodySource>(Stream(rows_->arrays(), rows_->gcs_chunk_size())));
  }
  return RequestBody::shared(bytes_);
}

namespace {

// Hands the default headers, in their order, to `add(name, value)`.
template <typename Add>
void add_default_headers(const AuthManager& auth_manager, std::string_view user_agent, Add&& add) {
  add("User-Agent", is_valid_header_value(user_agent) ? std::string(user_agent)
                                                      : std::string(kUnknownUserAgent));
  add("Accept", "application/json");
  add("Accept-Charset", "UTF-8");
  add(std::string(kTokenTypeHeader), std::string(token_type_name(auth_manager.auth_type())));
}

}  // namespace

HttpHeaders default_headers(const AuthManager& auth_manager, std::string_view user_agent) {
  HttpHeaders h;
  add_default_headers(auth_manager, user_agent, [&](std::string name, std::string value) {
    h.append(std::move(name), std::move(value));
  });
  return h;
}

SessionMap capture_session_header(const HttpHeaders& response_headers) {
  SessionMap session;
  const auto value = response_headers.get(kSessionHeader);
  if (!value) return session;
  if (is_visible_ascii_header_value(*value))
    session.emplace(std::string(kSessionHeader), std::string(*value));
  return session;
}

std::optional<std::string> session_header_value(const SessionMap& session) {
  auto it = session.find(std::string(kSessionHeader));
  if (it == session.end()) return std::nullopt;
  return it->second;
}

Result<HttpRequest> build_request(std::string_view api_name, std::string_view url,
                                  std::string_view token, HttpMethod method, const ApiBody* body,
                                  const HeaderHook& header_hook, const AuthManager& auth_manager,
                                  std::chrono::nanoseconds timeout,
                                  const std::optional<std::string>& session,
                                  std::string_view user_agent) {
  if (method != HttpMethod::Get && method != HttpMethod::Post && method != HttpMethod::Put &&
      method != HttpMethod::Delete) {
    return std::unexpected(IngestError{errors::HttpClientNonRetryableError{
        "UnsupportedMethod", std::string(api_name), std::string(url), nullptr}});
  }
  HttpRequest request;
  request.method = method;
  Builder b;

  const std::string request_id = new_uuid_v4();
  auto sent_url = url_with_request_id(url, request_id);
  if (!sent_url) b.fail(std::move(sent_url).error());

  add_default_headers(auth_manager, user_agent, [&](std::string name, std::string value) {
    b.append(std::move(name), std::move(value));
  });

  // The whole exchange, connect to last body byte; libcurl counts whole milliseconds.
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, std::chrono::nanoseconds(0)));
  request.timeout = std::max(ms, std::chrono::milliseconds(1));

  // The only place where the token enters a request.
  std::string bearer;  // one buffer, wiped with the request's headers
  bearer.reserve(7 + token.size());
  bearer.append("Bearer ").append(token);
  b.append("Authorization", std::move(bearer));

  if (header_hook) {
    HttpHeaders hooked;
    header_hook(hooked);
    b.append_all(hooked);
  }
  if (session) b.append(std::string(kSessionHeader), *session);
  {
    HttpHeaders own;
    auth_manager.add_headers(own);
    b.append_all(own);
  }
  if (body) {
    switch (body->kind()) {
      case ApiBody::Kind::Json:
        b.append("Content-Type", "application/json");
        break;
      case ApiBody::Kind::Form:
        if (!b.headers().contains("Content-Type")) {
          b.append("Content-Type", "application/x-www-form-urlencoded");
        }
        break;
      case ApiBody::Kind::Rows:
        break;  // the hook set the rows' headers
    }
    request.body = body->for_attempt();
  }

  if (b.failure()) {
    return std::unexpected(IngestError{errors::HttpClientNonRetryableError{
        "RequestBuilderBuildFailed", std::string(api_name), std::string(url), b.failure()}});
  }
  request.url = *std::move(sent_url);
  request.headers = std::move(b.headers());
  return request;
}

}  // namespace nv
