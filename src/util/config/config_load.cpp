// Config::from_json: the texts of one client become a validated record, with the application
// name and the account endpoint settled.
#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text/ascii.h"
#include "util/text/utf8.h"
#include "util/text/escape.h"
#include "util/text/secret.h"
#include "util/config/account_url.h"
#include "util/config/config.h"
#include "util/text/case.h"
#include "util/json/json_writer.h"
#include "util/log/log.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::util::config";

IngestError config_error(std::string key, std::string value, std::string message) {
  return IngestError{errors::ConfigError{std::move(key), std::move(value), std::move(message)}};
}

bool is_blank(std::string_view s) {
  return trim_unicode(s).empty();
}

using Property = ConfigProperties::value_type;

// Step 1: the properties as one compact JSON object of strings. The reader accepts only UTF-8,
// so the writer's refusal of a text that is not is restated here, naming the key but never the
// value.
// The text holds every credential of the configuration: it is written into one buffer of its
// final size (a growing string would leave its earlier buffers in freed memory) that is wiped
// when released, on every path, a refused configuration's too.
Result<SecretString> write_properties(std::span<const Property* const> entries) {
  std::size_t size = 2;  // the braces
  for (const Property* entry : entries) {
    // At most a comma, the two quotes around each text and the colon.
    size += 6 + json_escaped_size(entry->first) + json_escaped_size(entry->second);
  }
  SecretString out;
  // append_json_escaped() asks for 8 bytes of room beyond each text it escapes.
  out.reserve(size + 8);
  [[maybe_unused]] const char* const buffer = out.data();
  json::Writer w(out);
  w.begin_object();
  for (const Property* entry : entries) {
    const auto& [key, value] = *entry;
    w.key(key);
    if (!w.ok()) {
      return std::unexpected(
          config_error("", "", "Cannot serialize to json: a key is not valid UTF-8"));
    }
    w.string(value);
    if (!w.ok()) {
      return std::unexpected(config_error(
          "", "", "Cannot serialize to json: the value of `" + key + "` is not valid UTF-8"));
    }
  }
  w.end_object();
  assert(out.data() == buffer && "the properties text must never move to a larger buffer");
  return out;
}

Result<SecretString> write_properties(const ConfigProperties& properties) {
  std::vector<const Property*> entries;
  entries.reserve(properties.size());
  for (const Property& entry : properties) entries.push_back(&entry);
  return write_properties(entries);
}

// The reader's message without the " at line L column C" it ends with: that position points
// into the JSON text written in step 1, which the user never saw.
std::string_view without_position(std::string_view message) {
  constexpr std::string_view kAt = " at line ";
  const std::size_t at = message.rfind(kAt);
  if (at == std::string_view::npos) return message;
  const std::string_view tail = message.substr(at + kAt.size());
  const std::size_t column = tail.find(" column ");
  const auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), is_ascii_digit);
  };
  if (column == std::string_view::npos || !digits(tail.substr(0, column)) ||
      !digits(tail.substr(column + 8))) {
    return message;
  }
  return message.substr(0, at);
}

// Step 2 refused the object: names the key and the value that the reader refused. The members
// are read one by one in the object's order, so the first one refused alone is the one that
// stopped the whole reading. Only keys of other types than text can be refused, so the value
// shown is never one of the secret texts; the header overrides may hold secret header values and
// are not shown.
IngestError refused_member(const ConfigProperties& properties, const std::string& whole_error) {
  for (const Property& entry : properties) {
    const auto& [key, value] = entry;
    if (!Config::match_key(key)) continue;
    const Property* alone[] = {&entry};
    auto text = write_properties(alone);
    if (!text) continue;
    if (auto one = Config::read_json(*text); !one) {
      return config_error(
          key, key == "data_header_overrides" ? std::string("<redacted>") : std::string(value),
          "Cannot deserialize json: " + std::string(without_position(one.error())));
    }
  }
  return config_error("", "", "Cannot deserialize json: " + whole_error);
}

// Step 3: the application name, from BR_APPLICATION when the configuration gives none.
Result<void> settle_application(Config& c, const EnvGetter& env) {
  if (c.application.empty()) {
    if (auto v = env("BR_APPLICATION"); v && !v->empty() && is_valid_utf8(*v)) {
      c.application = std::move(*v);
    }
  }
  if (c.application.empty()) return {};
  const std::string& app = c.application;
  if (is_blank(app)) {
    return std::unexpected(
        config_error("application", app, "application must not be empty or whitespace-only"));
  }
  if (app.size() > 64) {
    return std::unexpected(
        config_error("application", app, "application must not exceed 64 characters"));
  }
  // The name goes into the user agent's "(app=...)" comment: no blanks, parentheses, backslashes.
  const bool allowed = std::ranges::all_of(app, [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0x21 && b <= 0x7E && b != '(' && b != ')' && b != '\\';
  });
  if (!allowed) {
    return std::unexpected(config_error("application", app,
                                        "application must contain only visible ASCII characters "
                                        "(0x21-0x7E) excluding '(', ')', and '\\'"));
  }
  return {};
}

// Step 5: the credentials that the configured authorization type needs.
Result<void> check_required_auth_fields(const Config& c) {
  switch (c.authorization_type) {
    case AuthorizationType::JWT:
      if (c.user.empty()) {
        return std::unexpected(
            config_error("user", "", "No user provided. user is required for JWT authentication"));
      }
      if (!c.private_key.empty() && !c.private_key_file.empty()) {
        return std::unexpected(
            config_error("authorization_type", "JWT",
                         "Either a private_key or private_key_file must be specified, not both"));
      }
      if (c.private_key.empty() && c.private_key_file.empty()) {
        return std::unexpected(
            config_error("authorization_type", "JWT",
                         "Either a private_key or private_key_file must be specified"));
      }
      return {};
    case AuthorizationType::OAuth:
      if (c.oauth_client_id.empty() || c.oauth_client_secret.empty()) {
        return std::unexpected(config_error("authorization_type", "",
                                            "oauth_client_id and oauth_client_secret must be "
                                            "specified when authorization_type is OAuth"));
      }
      return {};
    case AuthorizationType::PAT:
      if (is_blank(c.personal_access_token)) {
        return std::unexpected(
            config_error("authorization_type", "PAT",
                         "personal_access_token must be specified when authorization_type is PAT"));
      }
      return {};
    case AuthorizationType::KAVO:
      if (is_blank(c.kavo_token_path)) {
        return std::unexpected(
            config_error("kavo_token_path", "",
                         "kavo_token_path must not be empty when authorization_type is KAVO"));
      }
      if (is_blank(c.kavo_service_token_path)) {
        return std::unexpected(config_error(
            "kavo_service_token_path", "",
            "kavo_service_token_path must not be empty when authorization_type is KAVO"));
      }
      return {};
  }
  return {};
}

// Step 6: no credential of another authorization type may be set; the first one in this order
// is reported.
Result<void> check_foreign_auth_fields(const Config& c) {
  struct Row {
    std::string_view key;
    bool set;
    AuthorizationType kind;
  };
  const std::array<Row, 10> rows{{
      {"private_key", !c.private_key.empty(), AuthorizationType::JWT},
      {"private_key_file", !c.private_key_file.empty(), AuthorizationType::JWT},
      {"private_key_passphrase", !c.private_key_passphrase.empty(), AuthorizationType::JWT},
      {"oauth_client_id", !c.oauth_client_id.empty(), AuthorizationType::OAuth},
      {"oauth_client_secret", !c.oauth_client_secret.empty(), AuthorizationType::OAuth},
      {"oauth_refresh_token", !c.oauth_refresh_token.empty(), AuthorizationType::OAuth},
      {"oauth_token_endpoint", !c.oauth_token_endpoint.empty(), AuthorizationType::OAuth},
      {"personal_access_token", !c.personal_access_token.empty(), AuthorizationType::PAT},
      // The container-service paths count as set whenever they differ from their defaults.
      {"kavo_token_path", c.kavo_token_path != kDefaultKavoTokenPath, AuthorizationType::KAVO},
      {"kavo_service_token_path", c.kavo_service_token_path != kDefaultKavoServiceTokenPath,
       AuthorizationType::KAVO},
  }};
  for (const Row& row : rows) {
    if (row.set && row.kind != c.authorization_type) {
      const std::string_view configured = to_string(c.authorization_type);
      return std::unexpected(config_error(
          "authorization_type", std::string(configured),
          fmt::format("{} is a {}-only field and must not be set when authorization_type is {}",
                      row.key, to_string(row.kind), configured)));
    }
  }
  return {};
}

// Settings that travel in the head of requests to the service (the URL, the token built from
// the account, user and role, the access token, the extra headers). libcurl forms no request
// head above 1 MiB and refuses the request before sending it; a value that cannot fit would make
// every request of the client fail. Each is held far below that, so that the token made from
// several of them fits too.
Result<void> check_request_value_sizes(const Config& c) {
  const std::pair<std::string_view, const std::string*> values[] = {
      {"account", &c.account},
      {"user", &c.user},
      {"role", &c.role},
      {"url", &c.url},
      {"host", &c.host},
      {"scheme", &c.scheme},
      {"personal_access_token", &c.personal_access_token},
      {"oauth_client_id", &c.oauth_client_id},
      {"oauth_client_secret", &c.oauth_client_secret},
      {"oauth_token_endpoint", &c.oauth_token_endpoint},
  };
  const auto too_long = [](std::string_view key, std::size_t size) {
    // The value is not repeated: it is large, and may be a secret.
    return config_error(std::string(key), "",
                        fmt::format("{} holds {} bytes, more than the {} bytes that a request "
                                    "to the service can carry",
                                    key, size, kMaxRequestValueBytes));
  };
  for (const auto& [key, value] : values) {
    if (value->size() > kMaxRequestValueBytes) return std::unexpected(too_long(key, value->size()));
  }
  std::size_t headers = 0;
  for (const auto& [name, value] : c.data_header_overrides) headers += name.size() + value.size();
  if (headers > kMaxRequestValueBytes) {
    return std::unexpected(too_long("data_header_overrides", headers));
  }
  return {};
}

// The extra headers of the inserts are added to requests that the HTTP client frames itself: it
// sets the host and the body's length (or chunking), and a second Content-Length of 0 or a
// Transfer-Encoding makes the service read a body other than the one sent. The library sets its
// own headers on every insert too (the credential, the body's type and encoding, its
// uncompressed length, the session, the append time); an entry of
// the same name is sent as a second value beside the library's, and a proxy or the service may
// take either (another credential, a body read as uncompressed). A name that is no header name,
// or a value with a CR, LF or NUL, gives a request that cannot be built. Each would fail or
// corrupt every insert of the client (and may leave a channel behind an offset holding no rows),
// so they are refused here, naming the header. Entries are judged in name order; values are
// never shown, since they may hold credentials.
Result<void> check_header_overrides(const Config& c) {
  static constexpr std::string_view kFramingHeaders[] = {
      "Content-Length", "Transfer-Encoding", "Host", "Connection", "Expect", "Upgrade"};
  // Every header of an insert of rows or of file fragments whose second value changes how the
  // request is authorised or its body read: the token and its type, the insert's own headers, the
  // session, and the service token that the container-service credential adds. The request
  // defaults User-Agent, Accept and Accept-Charset may take a further value: either value leaves
  // the insert as it is.
  static constexpr std::string_view kLibraryHeaders[] = {
      "X-Norvane-Authorization-Token-Type",
      "Authorization",
      "Content-Type",
      "Content-Encoding",
      "x-norvane-uncompressed-content-length",
      "x-norvane-min-append-timestamp-ms",
      "x-norvane-session",
      "x-norvane-kavo-token",
  };
  const auto refused = [](std::string message) {
    return std::unexpected(config_error("data_header_overrides", "<redacted>", std::move(message)));
  };
  const auto named = [](std::string_view name, std::span<const std::string_view> list) {
    return std::ranges::any_of(list, [name](std::string_view h) { return ascii_iequals(name, h); });
  };
  std::vector<const std::pair<const std::string, std::string>*> entries;
  for (const auto& entry : c.data_header_overrides) entries.push_back(&entry);
  std::ranges::sort(entries, {}, [](const auto* e) -> const std::string& { return e->first; });
  for (const auto* entry : entries) {
    const auto& [name, value] = *entry;
    if (!is_valid_header_name(name)) {
      return refused(fmt::format(
          "header name `{}` is not a valid header name (letters, digits and !#$%&'*+-.^_`|~ only)",
          escape_for_log(name)));
    }
    if (named(name, kFramingHeaders)) {
      return refused(fmt::format(
          "header `{}` frames the request and is set by the HTTP client; it cannot be "
          "overridden",
          name));
    }
    if (named(name, kLibraryHeaders)) {
      return refused(fmt::format(
          "header `{}` is set by the library on the inserts; a second value, which a proxy or "
          "the service may take instead, cannot be added",
          name));
    }
    if (!is_valid_header_value(value)) {
      return refused(fmt::format(
          "the value of header `{}` holds a control character (CR, LF, NUL or another but TAB), "
          "which a header cannot carry",
          name));
    }
  }
  return {};
}

constexpr std::string_view kHostNotAscii =
    "the host must be ASCII: give an internationalised name in its ASCII (xn--) form";

// The host as the URL's authority takes it: a name or an address, or an IPv6 address in
// brackets. A '/', '?' or '#' would end the authority early (the rest of the URL, port included,
// becomes a path, and the connection goes to the scheme's default port), a '@' or ':' would add
// user information or a port, and a blank or control character makes a request that cannot be
// sent. A character beyond ASCII is refused too: URL parsers map some of them to the ones above
// (FULLWIDTH SOLIDUS to '/', FULLWIDTH COLON to ':'), and the connection would go to another
// host than the one the configuration names. An internationalised name is given in its ASCII
// (xn--) form. Returns what is wrong, or nothing.
std::optional<std::string> host_fault(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    const bool address = std::ranges::all_of(inside, [](char ch) {
      return ascii_hex_value(ch) >= 0 || ch == ':' || ch == '.';
    });
    if (address) return std::nullopt;
    return std::string("a host in brackets must be an IPv6 address");
  }
  if (host.find('@') != std::string_view::npos) {
    return std::string("the host must be a name or an address only, without '@'");
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto b = static_cast<unsigned char>(host[i]);
    if (b < 0x21 || b == 0x7F) {
      return std::string("the host must not contain blanks or control characters");
    }
    if (std::string_view("/?#:[]\\%").find(static_cast<char>(b)) != std::string_view::npos) {
      return fmt::format("the host must be a name or an address only, without '{}'",
                         static_cast<char>(b));
    }
    if (b >= 0x80) {
      // Blanks beyond ASCII (no-break space, ideographic space) are blanks too.
      const Utf8Char ch = decode_utf8(host, i);
      if (ch.valid && is_unicode_white_space(ch.code_point)) {
        return std::string("the host must not contain blanks or control characters");
      }
      return std::string(kHostNotAscii);
    }
  }
  return std::nullopt;
}

// The host as a refusal shows it: user information hidden, control characters escaped.
std::string shown_host(std::string_view host) {
  return escape_for_log(redact_url_user_info(host));
}

void replace_underscores(std::string& s) {
  std::ranges::replace(s, '_', '-');
}

// Step 7: the endpoint from a configured url; scheme, host, port and ssl follow it.
Result<void> endpoint_from_url(Config& c) {
  if (c.replace_underscore_with_dash_in_host) replace_underscores(c.url);
  auto m = match_account_url(c.url);
  if (!m) return std::unexpected(std::move(m).error());
  if (!*m) return std::unexpected(config_error("url", redact_url_user_info(c.url), "Invalid account url format"));
  const AccountUrlMatch& parts = **m;
  const bool https = !(parts.scheme && *parts.scheme == "http://");
  if (!parts.host)
    return std::unexpected(config_error("url", redact_url_user_info(c.url), "Missing host in account url"));
  std::int32_t port = https ? 443 : 80;
  if (parts.port) {
    auto p = parse_integer_text<std::int32_t>(*parts.port);
    if (!p) return std::unexpected(config_error("url", redact_url_user_info(c.url), "Invalid port number"));
    // A port out of range would only fail later, at the first request.
    if (auto ok = validate_port(*p); !ok) {
      return std::unexpected(config_error("url", redact_url_user_info(c.url),
                                          ok.error().get_if<errors::ConfigError>()->message));
    }
    port = *p;
  }
  if (auto fault = host_fault(*parts.host)) {
    return std::unexpected(config_error("url", redact_url_user_info(c.url), *fault));
  }
  c.ssl = https ? "on" : "off";
  c.scheme = https ? "https" : "http";
  c.host = *parts.host;
  c.port = port;
  return {};
}

// Step 8: the endpoint built from scheme, host and port.
Result<void> endpoint_from_parts(Config& c) {
  NV_LOG_INFO(kLogTarget, "No account URL provided. Constructing from scheme, host, and port");
  if (is_blank(c.scheme)) {
    return std::unexpected(
        config_error("scheme", "", "Missing scheme for account URL construction"));
  }
  // Requests are sent to the scheme and host as configured: one that libcurl would refuse, or
  // that would send them elsewhere, is refused here rather than at the first request.
  if (!ascii_iequals(c.scheme, "https") && !ascii_iequals(c.scheme, "http")) {
    return std::unexpected(config_error("scheme", escape_for_log(c.scheme),
                                        "The scheme must be http or https"));
  }
  if (is_blank(c.host)) {
    return std::unexpected(config_error("host", "", "Missing host for account URL construction"));
  }
  if (auto fault = host_fault(c.host)) {
    return std::unexpected(config_error("host", shown_host(c.host), *fault));
  }
  if (auto ok = validate_port(c.port); !ok) return ok;
  if (c.replace_underscore_with_dash_in_host) replace_underscores(c.host);
  c.url = fmt::format("{}://{}:{}", c.scheme, c.host, c.port);
  c.ssl = lowercase_equals(c.scheme, "https") ? "on" : "off";
  return {};
}

// Numeric settings that the engine cannot work with: queues without room, back-off that never
// waits, jitter outside 0..1.
Result<void> check_numeric_settings(const Config& c) {
  const auto at_least_one = [](std::string_view key, std::uint64_t v) -> Result<void> {
    if (v >= 1) return {};
    return std::unexpected(config_error(std::string(key), std::to_string(v),
                                        fmt::format("{} must be at least 1", key)));
  };
  if (auto r = at_least_one("max_append_requests_to_buffer", c.max_append_requests_to_buffer); !r)
    return r;
  if (auto r = at_least_one("max_outstanding_norvane_requests", c.max_outstanding_norvane_requests);
      !r)
    return r;

  struct Group {
    std::string_view prefix;
    BackoffSettings settings;
  };
  const std::array<Group, 3> groups{{{"mgmt_retry_", c.mgmt_retry()},
                                     {"data_retry_", c.data_retry()},
                                     {"uncommitted_retry_", c.uncommitted_retry()}}};
  for (const Group& g : groups) {
    // A zero back-off, multiplier or cap on the back-off retries without pause for the whole
    // time budget.
    if (g.settings.initial_backoff == ConfigDuration::zero()) {
      const std::string key = fmt::format("{}initial_backoff_seconds", g.prefix);
      return std::unexpected(config_error(key, "0", key + " must be greater than 0"));
    }
    if (g.settings.max_backoff == ConfigDuration::zero()) {
      const std::string key = fmt::format("{}max_backoff_seconds", g.prefix);
      return std::unexpected(config_error(key, "0", key + " must be greater than 0"));
    }
    if (g.settings.backoff_multiplier == 0) {
      const std::string key = fmt::format("{}backoff_multiplier", g.prefix);
      return std::unexpected(config_error(key, "0", key + " must be at least 1"));
    }
    const float ratio = g.settings.jitter_ratio;
    if (!std::isfinite(ratio) || ratio < 0.0f || ratio > 1.0f) {
      const std::string key = fmt::format("{}jitter_ratio", g.prefix);
      return std::unexpected(
          config_error(key, fmt::format("{}", ratio), key + " must be a number from 0 to 1"));
    }
  }
  return {};
}

}  // namespace

Result<Config> Config::from_json(const ConfigProperties& properties) {
  return from_json(properties, process_env_text);
}

Result<Config> Config::from_json(const ConfigProperties& properties, const EnvGetter& env) {
  auto text = write_properties(properties);
  if (!text) return std::unexpected(std::move(text).error());

  auto read = read_json(*text);
  if (!read) return std::unexpected(refused_member(properties, read.error()));
  Config c = std::move(*read);
  if (auto r = check_request_value_sizes(c); !r) return std::unexpected(std::move(r).error());
  if (auto r = check_header_overrides(c); !r) return std::unexpected(std::move(r).error());

  if (auto r = settle_application(c, env); !r) return std::unexpected(std::move(r).error());
  if (c.account.empty()) return std::unexpected(config_error("account", "", "No account provided"));
  if (auto r = check_required_auth_fields(c); !r) return std::unexpected(std::move(r).error());
  if (auto r = check_foreign_auth_fields(c); !r) return std::unexpected(std::move(r).error());
  if (!c.url.empty()) {
    if (auto r = endpoint_from_url(c); !r) return std::unexpected(std::move(r).error());
  } else {
    if (auto r = endpoint_from_parts(c); !r) return std::unexpected(std::move(r).error());
  }
  if (auto r = check_numeric_settings(c); !r) return std::unexpected(std::move(r).error());
  return c;
}

}  // namespace nv
