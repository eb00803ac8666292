#include "util/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "util/config/account_url.h"
#include "util/log/log_capture.h"
#include "testing/matchers.h"

namespace nv {
namespace {

using ::testing::AllOf;
using ::testing::Field;
using testing::IsIngestError;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// An environment without BR_APPLICATION, or with the given value.
EnvGetter env_with_app(std::optional<std::string> app) {
  return [app](std::string_view name) -> std::optional<std::string> {
    if (name == "BR_APPLICATION") return app;
    return std::nullopt;
  };
}

Result<Config> load(const ConfigProperties& props, std::optional<std::string> app = std::nullopt) {
  return Config::from_json(props, env_with_app(std::move(app)));
}

// A configuration that passes every check: JWT with an inline key and an account url.
ConfigProperties valid_jwt() {
  return {
      {"account", "acct"}, {"user", "u"}, {"private_key", "KEY"}, {"url", "acct.reg.example.com"}};
}

ConfigProperties with(ConfigProperties base, const ConfigProperties& extra) {
  for (const auto& [k, v] : extra) base.insert_or_assign(k, v);
  return base;
}

ConfigProperties without(ConfigProperties base, std::string_view key) {
  base.erase(std::string(key));
  return base;
}

struct Refusal {
  std::string key;
  std::string value;
  std::string message;
};

void expect_refusal(const Result<Config>& r, const Refusal& want, const std::string& what) {
  using E = errors::ConfigError;
  EXPECT_THAT(r, IsIngestError<E>(AllOf(Field(&E::key, want.key), Field(&E::value, want.value),
                                        Field(&E::message, want.message))))
      << what;
}

TEST(ConfigRecord, DefaultsOfAllKeys) {
  EXPECT_EQ(kConfigKeys.size(), 70u);
  EXPECT_EQ(
      Config{}.debug_string(),
      "Config { authorization_type: JWT, private_key: \"\", private_key_file: \"\", "
      "private_key_passphrase: \"\", oauth_client_id: \"\", oauth_client_secret: \"\", "
      "oauth_refresh_token: \"\", oauth_token_endpoint: \"\", personal_access_token: \"\", "
      "kavo_token_path: \"/norvane/session/token\", "
      "kavo_service_token_path: \"/norvane/session/kavo_token\", account: \"\", url: \"\", "
      "user: \"\", role: \"\", host: \"\", scheme: \"https\", port: 443, ssl: \"on\", "
      "replace_underscore_with_dash_in_host: true, mem_throttle_threshold_percentage: 90, "
      "mem_throttle_threshold_mb_by_process: 0, skip_mem_throttle_if_available_mb: 1024, "
      "mem_throttle_by_process: true, mem_throttle_by_system: true, mem_throttle_by_pod: true, "
      "mgmt_http_timeout_seconds: 60s, data_http_timeout_seconds: 30s, "
      "mgmt_retry_initial_backoff_seconds: 1s, mgmt_retry_backoff_multiplier: 2, "
      "mgmt_retry_max_backoff_seconds: 60s, mgmt_retry_total_backoff_seconds: 7200s, "
      "mgmt_retry_jitter_ratio: 0.5, data_retry_initial_backoff_seconds: 1s, "
      "data_retry_backoff_multiplier: 2, data_retry_max_backoff_seconds: 60s, "
      "data_retry_total_backoff_seconds: 7200s, data_retry_jitter_ratio: 0.5, "
      "uncommitted_retry_initial_backoff_seconds: 1s, uncommitted_retry_backoff_multiplier: 2, "
      "uncommitted_retry_max_backoff_seconds: 20s, uncommitted_retry_total_backoff_seconds: 120s, "
      "uncommitted_retry_jitter_ratio: 0.5, file_upload_timeout_seconds: 300s, "
      "file_upload_initial_backoff_seconds: 1s, file_upload_max_backoff_seconds: 30s, "
      "file_upload_max_retry_count: 7, gcs_streaming_chunk_size_bytes: 65536, "
      "max_buffered_kb_for_rowset_mode: 1024, target_rowset_payload_size_mb: 4, "
      "max_rowset_payload_size_mb: 4, target_buffer_file_size_mb: 64, "
      "ignore_switch_to_file_mode: false, num_failure_before_forcing_file_mode: 6, "
      "force_file_mode_seconds: 300s, max_append_request_size_mb: 256, "
      "max_append_requests_to_buffer: 1048576, max_append_bytes_to_buffer: 268435456, "
      "max_outstanding_norvane_requests: 1, max_append_request_buffer_duration_ms: 1s, "
      "telemetry_reporting_interval_seconds: 300s, telemetry_flush_timeout_seconds: 60s, "
      "enable_rowset_compression: true, data_header_overrides: {}, "
      "enable_telemetry_reporting: true, pipe_info_refresh_buffer_duration_seconds: 60s, "
      "auth_refresh_buffer_duration_seconds: 60s, "
      "oauth_access_token_default_expires_in_seconds: 3600s, "
      "channel_status_cache_refresh_interval_seconds: 1s, application: \"\" }");
  EXPECT_EQ(Config::read_json("{}").value(), Config{});
  EXPECT_EQ(Config::read_json(" \t{ }\n").value(), Config{});
}

TEST(ConfigRecord, KeysMatchExactly) {
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i)
    EXPECT_EQ(Config::match_key(kConfigKeys[i]), i);
  EXPECT_EQ(Config::match_key("port"), 17u);
  EXPECT_EQ(Config::match_key("application"), 69u);
  for (std::string_view no : {"Port", "port ", " port", "", "PORT"}) {
    EXPECT_EQ(Config::match_key(no), std::nullopt) << no;
  }
  // A name that is no key is read past whatever its value, even a nested one.
  auto c = Config::read_json(R"({"Port":"x","port ":[1,{"a":null}],"other":{"b":[true]}})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->port, 443);
  EXPECT_TRUE(Config::read_json(R"({"zz":"1","zz":"2"})").has_value());
}

TEST(ConfigRecord, EachReaderStoresItsValue) {
  auto c = Config::read_json(
      R"({"authorization_type":"oauth","scheme":"","kavo_token_path":"","port":"-1",)"
      R"("max_append_request_buffer_duration_ms":"1500","mgmt_retry_backoff_multiplier":"+3",)"
      R"("enable_rowset_compression":"0","mem_throttle_by_pod":"FALSE",)"
      R"("gcs_streaming_chunk_size_bytes":"18446744073709551615","data_retry_jitter_ratio":"0.25",)"
      R"("data_header_overrides":"{\"X-Team\":\"ingest\"}","user":"a\"b\u00e9"})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->authorization_type, AuthorizationType::OAuth);
  EXPECT_EQ(c->scheme, "");  // an empty text is kept, not replaced by its default
  EXPECT_EQ(c->kavo_token_path, "");
  EXPECT_EQ(c->port, -1);  // range checks belong to loading
  EXPECT_EQ(c->max_append_request_buffer_duration_ms, 1500ms);
  EXPECT_EQ(c->mgmt_retry_backoff_multiplier, 3);
  EXPECT_FALSE(c->enable_rowset_compression);
  EXPECT_FALSE(c->mem_throttle_by_pod);
  EXPECT_EQ(c->gcs_streaming_chunk_size_bytes, 18446744073709551615ull);
  EXPECT_EQ(c->data_retry_jitter_ratio, 0.25f);
  EXPECT_EQ(c->data_retry().jitter_ratio, 0.25f);
  EXPECT_EQ(c->data_header_overrides, (HeaderOverrides{{"X-Team", "ingest"}}));
  EXPECT_EQ(c->user, "a\"b\xC3\xA9");
}

TEST(ConfigRecord, JitterRatioAsNumberOrText) {
  auto c = Config::read_json(R"({"mgmt_retry_jitter_ratio":0.25,"data_retry_jitter_ratio":1,)"
                             R"("uncommitted_retry_jitter_ratio":"7.5e-1"})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->mgmt_retry_jitter_ratio, 0.25f);
  EXPECT_EQ(c->data_retry_jitter_ratio, 1.0f);
  EXPECT_EQ(c->uncommitted_retry_jitter_ratio, 0.75f);
  EXPECT_EQ(Config::read_json(R"({"mgmt_retry_jitter_ratio":null})").error(),
            "invalid type: null, expected a number or a decimal text at line 1 column 31");
}

TEST(ConfigRecord, RefusalsCarryThePositionOfTheValue) {
  const struct {
    std::string_view json;
    std::string_view message;
  } kCases[] = {
      {R"({"port":"abc"})", "invalid digit found in string at line 1 column 14"},
      {R"({"port":"1","port":"1"})", "duplicate field `port` at line 1 column 18"},
      {R"({"user":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"ssl":"on"} x)", "trailing characters at line 1 column 14"},
      {R"("x")", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {R"({"authorization_type":"basic"})", "unsupported authorization type at line 1 column 30"},
      {R"({"ssl":"on","enable_telemetry_reporting":"yes"})",
       "Could not parse boolean from a string: yes at line 1 column 47"},
      // The first faulty member in the text is the one reported.
      {R"({"port":"x","ssl":null})", "invalid digit found in string at line 1 column 11"},
      // The inner text has its own position, then the position in the record's text follows.
      {R"({"data_header_overrides":"{\"a\":1}"})",
       "invalid type: integer (value redacted), expected a string at line 1 column 6 at line 1 "
       "column 37"},
      {R"({"data_header_overrides":""})",
       "EOF while parsing a value at line 1 column 0 at line 1 column 28"},
      {R"({"max_outstanding_norvane_requests":"4294967296"})",
       "number too large to fit in target type at line 1 column 49"},
      {R"({"mgmt_retry_jitter_ratio":"half"})", "invalid float literal at line 1 column 34"},
      {R"({"ssl":"on",})", "trailing comma at line 1 column 13"},
      {R"({"ssl" "on"})", "expected `:` at line 1 column 8"},
      {R"({"ssl":"on")", "EOF while parsing an object at line 1 column 11"},
  };
  for (const auto& c : kCases) {
    auto r = Config::read_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

TEST(ConfigRecord, SecretsNeverInDebugText) {
  Config c;
  c.private_key = "-----BEGIN PRIVATE KEY-----abc";
  c.private_key_passphrase = "pass-phrase-1";
  c.oauth_client_secret = "client-secret-2";
  c.oauth_refresh_token = "refresh-token-3";
  c.personal_access_token = "pat-token-4";
  c.data_header_overrides = {{"X-Api-Key", "header-secret-5"}};
  c.user = "visible-user";
  std::ostringstream streamed;
  streamed << c;
  for (const std::string& text : {c.debug_string(), streamed.str(), fmt::format("{}", c)}) {
    for (std::string_view secret : {"BEGIN PRIVATE", "pass-phrase-1", "client-secret-2",
                                    "refresh-token-3", "pat-token-4", "header-secret-5"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
    EXPECT_THAT(text, HasSubstr("private_key: <redacted>"));
    EXPECT_THAT(text, HasSubstr("data_header_overrides: {\"X-Api-Key\": <redacted>}"));
    EXPECT_THAT(text, HasSubstr("user: \"visible-user\""));
  }
}

TEST(ConfigLoad, RefusalsInTheirOrder) {
  const std::string long_app(65, 'a');
  std::string e_acute_app;
  for (int i = 0; i < 40; ++i) e_acute_app += "\xC3\xA9";
  const std::string kOAuthMsg =
      "oauth_client_id and oauth_client_secret must be specified when authorization_type is OAuth";
  const struct {
    std::string what;
    ConfigProperties props;
    std::optional<std::string> env_app;
    Refusal want;
  } kCases[] = {
      {"empty map", {}, std::nullopt, {"account", "", "No account provided"}},
      {"only account",
       {{"account", "a"}},
       std::nullopt,
       {"user", "", "No user provided. user is required for JWT authentication"}},
      // A refused value is named by its key and the text the user gave, without a position in
      // the JSON text that the loading step wrote for itself.
      {"reader refusal",
       with(valid_jwt(), {{"port", "x"}}),
       std::nullopt,
       {"port", "x", "Cannot deserialize json: invalid digit found in string"}},
      {"reader refusal of a boolean among valid values",
       with(valid_jwt(), {{"enable_rowset_compression", "maybe"}, {"port", "443"}}),
       std::nullopt,
       {"enable_rowset_compression", "maybe",
        "Cannot deserialize json: Could not parse boolean from a string: maybe"}},
      {"first refused value in key order",
       with(valid_jwt(), {{"port", "x"}, {"data_http_timeout_seconds", "10s"}}),
       std::nullopt,
       {"data_http_timeout_seconds", "10s",
        "Cannot deserialize json: invalid digit found in string"}},
      // The position left is the one inside the value the user wrote.
      {"refused header overrides are not shown",
       with(valid_jwt(), {{"data_header_overrides", "{\"X-Api-Key\": secret"}}),
       std::nullopt,
       {"data_header_overrides", "<redacted>",
        "Cannot deserialize json: expected value at line 1 column 15"}},
      {"application with a blank",
       with(valid_jwt(), {{"application", "my app"}}),
       std::nullopt,
       {"application", "my app",
        "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
        "and '\\'"}},
      {"application with parentheses",
       with(valid_jwt(), {{"application", "app(1)"}}),
       std::nullopt,
       {"application", "app(1)",
        "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
        "and '\\'"}},
      {"application with a backslash",
       with(valid_jwt(), {{"application", "a\\b"}}),
       std::nullopt,
       {"application", "a\\b",
        "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
        "and '\\'"}},
      {"application of 65 letters",
       with(valid_jwt(), {{"application", long_app}}),
       std::nullopt,
       {"application", long_app, "application must not exceed 64 characters"}},
      {"application of 80 bytes",
       with(valid_jwt(), {{"application", e_acute_app}}),
       std::nullopt,
       {"application", e_acute_app, "application must not exceed 64 characters"}},
      {"blank application is not replaced from the environment",
       with(valid_jwt(), {{"application", "   "}}),
       "etl-job",
       {"application", "   ", "application must not be empty or whitespace-only"}},
      {"blank application from the environment",
       valid_jwt(),
       "\xE3\x80\x80",
       {"application", "\xE3\x80\x80", "application must not be empty or whitespace-only"}},
      {"bad application comes before the account",
       {{"application", "a b"}},
       std::nullopt,
       {"application", "a b",
        "application must contain only visible ASCII characters (0x21-0x7E) excluding '(', ')', "
        "and '\\'"}},
      {"JWT with both keys",
       with(valid_jwt(), {{"private_key_file", "/k.p8"}}),
       std::nullopt,
       {"authorization_type", "JWT",
        "Either a private_key or private_key_file must be specified, not both"}},
      {"JWT with neither key",
       without(valid_jwt(), "private_key"),
       std::nullopt,
       {"authorization_type", "JWT", "Either a private_key or private_key_file must be specified"}},
      {"OAuth without secret",
       {{"account", "a"}, {"authorization_type", "oauth"}, {"oauth_client_id", "x"}},
       std::nullopt,
       {"authorization_type", "", kOAuthMsg}},
      {"OAuth with an empty secret",
       {{"account", "a"},
        {"authorization_type", "OAUTH"},
        {"oauth_client_id", "x"},
        {"oauth_client_secret", ""}},
       std::nullopt,
       {"authorization_type", "", kOAuthMsg}},
      {"PAT of blanks",
       {{"account", "a"}, {"authorization_type", "pat"}, {"personal_access_token", "   "}},
       std::nullopt,
       {"authorization_type", "PAT",
        "personal_access_token must be specified when authorization_type is PAT"}},
      {"PAT with a private key",
       {{"account", "a"},
        {"authorization_type", "pat"},
        {"personal_access_token", "t"},
        {"private_key", "k"}},
       std::nullopt,
       {"authorization_type", "PAT",
        "private_key is a JWT-only field and must not be set when authorization_type is PAT"}},
      {"JWT with an empty kavo_token_path",
       with(valid_jwt(), {{"kavo_token_path", ""}}),
       std::nullopt,
       {"authorization_type", "JWT",
        "kavo_token_path is a KAVO-only field and must not be set when authorization_type is JWT"}},
      {"OAuth with a refresh token and a PAT: first row reported",
       {{"account", "a"},
        {"authorization_type", "JWT"},
        {"user", "u"},
        {"private_key", "k"},
        {"personal_access_token", "t"},
        {"oauth_refresh_token", "r"}},
       std::nullopt,
       {"authorization_type", "JWT",
        "oauth_refresh_token is a OAuth-only field and must not be set when authorization_type is "
        "JWT"}},
      {"KAVO without token path",
       {{"account", "a"}, {"authorization_type", "kavo"}, {"kavo_token_path", " "}},
       std::nullopt,
       {"kavo_token_path", "",
        "kavo_token_path must not be empty when authorization_type is KAVO"}},
      {"KAVO without service token path",
       {{"account", "a"}, {"authorization_type", "kavo"}, {"kavo_service_token_path", ""}},
       std::nullopt,
       {"kavo_service_token_path", "",
        "kavo_service_token_path must not be empty when authorization_type is KAVO"}},
      {"no scheme",
       with(without(valid_jwt(), "url"), {{"scheme", " "}, {"host", "h.b.c"}}),
       std::nullopt,
       {"scheme", "", "Missing scheme for account URL construction"}},
      {"no host",
       without(valid_jwt(), "url"),
       std::nullopt,
       {"host", "", "Missing host for account URL construction"}},
      {"negative port",
       with(without(valid_jwt(), "url"), {{"host", "h.b.c"}, {"port", "-1"}}),
       std::nullopt,
       {"port", "-1", "Port must be between 1 and 65535."}},
      {"port above range",
       with(without(valid_jwt(), "url"), {{"host", "h.b.c"}, {"port", "65536"}}),
       std::nullopt,
       {"port", "65536", "Port must be between 1 and 65535."}},
  };
  for (const auto& c : kCases) expect_refusal(load(c.props, c.env_app), c.want, c.what);
}

TEST(ConfigLoad, AcceptedAuthenticationSetups) {
  const struct {
    std::string what;
    ConfigProperties props;
  } kCases[] = {
      {"account of blanks", with(valid_jwt(), {{"account", "  "}})},
      {"JWT with a key file",
       with(without(valid_jwt(), "private_key"), {{"private_key_file", "/k"}})},
      {"JWT with the default kavo path spelled out",
       with(valid_jwt(), {{"kavo_token_path", "/norvane/session/token"}})},
      {"OAuth with a blank secret",
       {{"account", "a"},
        {"url", "a.b.c"},
        {"authorization_type", "oauth"},
        {"oauth_client_id", "x"},
        {"oauth_client_secret", " "}}},
      {"KAVO with the default paths",
       {{"account", "a"}, {"url", "a.b.c"}, {"authorization_type", "kavo"}}},
      {"PAT",
       {{"account", "a"},
        {"url", "a.b.c"},
        {"authorization_type", "Pat"},
        {"personal_access_token", "t"}}},
  };
  for (const auto& c : kCases) {
    auto r = load(c.props);
    EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().fmt_debug();
  }
}

TEST(ConfigLoad, ApplicationFromTheEnvironment) {
  EXPECT_EQ(load(valid_jwt(), "etl-job")->application, "etl-job");
  EXPECT_EQ(load(with(valid_jwt(), {{"application", "mine"}}), "etl-job")->application, "mine");
  EXPECT_EQ(load(valid_jwt(), "")->application, "");
  EXPECT_EQ(load(valid_jwt(), "\xFF\xFE")->application, "");  // not valid Unicode: ignored
  EXPECT_EQ(load(with(valid_jwt(), {{"application", std::string(64, 'a')}}))->application,
            std::string(64, 'a'));
}

struct Endpoint {
  std::string url;
  std::string scheme;
  std::string host;
  std::int32_t port;
  std::string ssl;
};

void expect_endpoint(const ConfigProperties& props, const Endpoint& want) {
  auto r = load(props);
  ASSERT_TRUE(r.has_value()) << r.error().fmt_debug();
  EXPECT_EQ(r->url, want.url);
  EXPECT_EQ(r->scheme, want.scheme);
  EXPECT_EQ(r->host, want.host);
  EXPECT_EQ(r->port, want.port);
  EXPECT_EQ(r->ssl, want.ssl);
}

TEST(ConfigLoad, EndpointFromUrl) {
  const struct {
    ConfigProperties extra;
    Endpoint want;
  } kCases[] = {
      {{{"url", "a.b.c"}}, {"a.b.c", "https", "a.b.c", 443, "on"}},
      {{{"url", "http://a.b.c"}}, {"http://a.b.c", "http", "a.b.c", 80, "off"}},
      {{{"url", "https://a.b.c:8443/"}}, {"https://a.b.c:8443/", "https", "a.b.c", 8443, "on"}},
      {{{"url", "http://a.b.c:1"}}, {"http://a.b.c:1", "http", "a.b.c", 1, "off"}},
      {{{"url", "https://a.b.c:65535"}}, {"https://a.b.c:65535", "https", "a.b.c", 65535, "on"}},
      {{{"url", "https://a_b.c.d"}}, {"https://a-b.c.d", "https", "a-b.c.d", 443, "on"}},
      {{{"url", "https://a_b.c.d"}, {"replace_underscore_with_dash_in_host", "false"}},
       {"https://a_b.c.d", "https", "a_b.c.d", 443, "on"}},
      // scheme, host and port given alongside a url are replaced, and port is not range-tested.
      {{{"url", "http://x.y.z:81"},
        {"scheme", "https"},
        {"host", "h"},
        {"port", "-5"},
        {"ssl", "on"}},
       {"http://x.y.z:81", "http", "x.y.z", 81, "off"}},
      // An internationalised name in its ASCII form.
      {{{"url", "https://xn--dj-kia8a.b.c"}},
       {"https://xn--dj-kia8a.b.c", "https", "xn--dj-kia8a.b.c", 443, "on"}},
  };
  for (const auto& c : kCases) expect_endpoint(with(valid_jwt(), c.extra), c.want);
}

constexpr const char* kPortZero =
    "Port 0 cannot be connected to; give the service's port (1 to 65535)";
constexpr const char* kNotAscii =
    "the host must be ASCII: give an internationalised name in its ASCII (xn--) form";

TEST(ConfigLoad, RefusedUrls) {
  const struct {
    std::string url;
    std::string message;
    std::string value;  // the url as reported, when it differs
  } kCases[] = {
      {"HTTPS://a.b.c", "Invalid account url format", ""},
      {"https://a.b", "Invalid account url format", ""},
      {"a", "Invalid account url format", ""},
      {"https://a.b.c/x", "Invalid account url format", ""},
      {"ftp://a.b.c", "Invalid account url format", ""},
      {"a.b.c\n", "Invalid account url format", ""},
      {"a..b.c", "Invalid account url format", ""},
      {" a.b.c", "Invalid account url format", ""},
      // SUPERSCRIPT TWO is a number but no word character.
      {"a\xC2\xB2.b.c", "Invalid account url format", ""},
      {"https://a_b.c:1", "Invalid account url format", "https://a-b.c:1"},
      {"https://a.b.c:" + std::string(11, '9'), "Invalid port number", ""},
      // ARABIC-INDIC digits are Unicode digits: the pattern matches, the port does not parse.
      {"https://a.b.c:\xD9\xA4\xD9\xA4\xD9\xA3", "Invalid port number", ""},
      {"https://a.b.c:70000", "Port must be between 1 and 65535.", ""},
      {"https://a.b.c:2147483647", "Port must be between 1 and 65535.", ""},
      {"http://a.b.c:0", kPortZero, ""},
      {"https://a.b.c:00", kPortZero, ""},
      // Unicode word characters match the pattern (letters of any script, a combining accent, a
      // zero-width joiner), but the host must be given in its ASCII form.
      {"d\xC3\xA9j\xC3\xA0.e\xCC\x81.\xD0\xBF\xE2\x80\x8D\xD1\x84", kNotAscii, ""},
      // FULLWIDTH LATIN SMALL LETTER A; FULLWIDTH SOLIDUS, COMMERCIAL AT and COLON, which URL
      // parsers map to '/', '@' and ':'.
      {"https://\xEF\xBD\x81.b.c", kNotAscii, ""},
      {"https://a.b.c\xEF\xBC\x8Fwww.other.com", "Invalid account url format", ""},
      {"https://user\xEF\xBC\xA0h.b.c", "Invalid account url format", ""},
      {"https://a.b.c\xEF\xBC\x9A", "Invalid account url format", ""},
      // User information is never repeated: a password written into the URL stays out of the
      // error (and so out of every log line and host exception made from it).
      {"https://user:s3cret@a.b.c", "Invalid account url format", "https://***@a.b.c"},
      {"user:s3cret@a.b.c:443/", "Invalid account url format", "***@a.b.c:443/"},
      {"https://u:p@ss@a.b.c/x@y", "Invalid account url format", "https://***@a.b.c/x@y"},
  };
  for (const auto& c : kCases) {
    expect_refusal(load(with(valid_jwt(), {{"url", c.url}})),
                   {"url", c.value.empty() ? c.url : c.value, c.message}, c.url);
  }
}

TEST(ConfigLoad, UrlUserInfoIsRedacted) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const Case kCases[] = {
      {"https://a.b.c", "https://a.b.c"},
      {"https://user:pw@a.b.c:1/p", "https://***@a.b.c:1/p"},
      {"user@a.b.c", "***@a.b.c"},
      {"https://a.b.c/path@x", "https://a.b.c/path@x"},  // an '@' past the host is not user info
      {"https://a.b.c?q=@x", "https://a.b.c?q=@x"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(redact_url_user_info(c.url), c.shown) << c.url;
}

TEST(ConfigLoad, EndpointFromSchemeHostAndPort) {
  const auto base = without(valid_jwt(), "url");
  expect_endpoint(with(base, {{"scheme", "https"}, {"host", "h_1.b.c"}, {"port", "443"}}),
                  {"https://h-1.b.c:443", "https", "h-1.b.c", 443, "on"});
  expect_endpoint(with(base, {{"scheme", "HTTPS"}, {"host", "h.b.c"}}),
                  {"HTTPS://h.b.c:443", "HTTPS", "h.b.c", 443, "on"});
  expect_endpoint(with(base, {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", "8080"}}),
                  {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "off"});
  expect_endpoint(with(base, {{"host", "[::1]"}, {"port", "8443"}}),
                  {"https://[::1]:8443", "https", "[::1]", 8443, "on"});
  expect_endpoint(
      with(base, {{"host", "h_1"}, {"replace_underscore_with_dash_in_host", "0"}, {"port", "1"}}),
      {"https://h_1:1", "https", "h_1", 1, "on"});
  expect_endpoint(with(base, {{"host", "xn--dj-kia8a.b.c"}}),
                  {"https://xn--dj-kia8a.b.c:443", "https", "xn--dj-kia8a.b.c", 443, "on"});
  expect_endpoint(with(base, {{"host", "h"}, {"port", "65535"}}),
                  {"https://h:65535", "https", "h", 65535, "on"});
}

// Requests go to the scheme and host as configured: a part that would move them elsewhere, or
// that libcurl refuses, is refused when the configuration is loaded, naming its key.
TEST(ConfigLoad, RefusedSchemesAndHosts) {
  const auto base = without(valid_jwt(), "url");
  const std::string kBlank = "the host must not contain blanks or control characters";
  const auto only = [](char c) {
    return fmt::format("the host must be a name or an address only, without '{}'", c);
  };
  const struct {
    ConfigProperties extra;
    Refusal want;
  } kCases[] = {
      // The path would take the port with it: the connection went to port 80.
      {{{"host", "127.0.0.1/path?q="}, {"port", "8080"}}, {"host", "127.0.0.1/path?q=", only('/')}},
      {{{"host", "h.b.c?q"}}, {"host", "h.b.c?q", only('?')}},
      {{{"host", "h.b.c#f"}}, {"host", "h.b.c#f", only('#')}},
      {{{"host", "h.b.c:8080"}}, {"host", "h.b.c:8080", only(':')}},
      {{{"host", "h.b.c\\x"}}, {"host", "h.b.c\\\\x", only('\\')}},
      // User information: the password is not repeated.
      {{{"host", "user:pw@h.b.c"}}, {"host", "***@h.b.c", only('@')}},
      {{{"host", "h.b.c\r\nX-Injected: 1"}}, {"host", "h.b.c\\r\\nX-Injected: 1", kBlank}},
      {{{"host", "h .b.c"}}, {"host", "h .b.c", kBlank}},
      {{{"host", " h.b.c "}}, {"host", " h.b.c ", kBlank}},
      {{{"host", "h.b.c\t"}}, {"host", "h.b.c\\t", kBlank}},
      // NO-BREAK SPACE.
      {{{"host", "h\xC2\xA0" "b.c"}}, {"host", "h\xC2\xA0" "b.c", kBlank}},
      {{{"host", "[h.b.c]"}}, {"host", "[h.b.c]", "a host in brackets must be an IPv6 address"}},
      {{{"host", "d\xC3\xA9j\xC3\xA0.b.c"}},
       {"host", "d\xC3\xA9j\xC3\xA0.b.c", std::string(kNotAscii)}},
      // FULLWIDTH SOLIDUS, COMMERCIAL AT and COLON, which URL parsers map to '/', '@' and ':'.
      {{{"host", "a.b.c\xEF\xBC\x8Fwww.other.com"}},
       {"host", "a.b.c\xEF\xBC\x8Fwww.other.com", std::string(kNotAscii)}},
      {{{"host", "u\xEF\xBC\xA0h.b.c"}}, {"host", "u\xEF\xBC\xA0h.b.c", std::string(kNotAscii)}},
      {{{"host", "h.b.c\xEF\xBC\x9A"}}, {"host", "h.b.c\xEF\xBC\x9A", std::string(kNotAscii)}},
      {{{"host", "h.b.c"}, {"port", "0"}}, {"port", "0", std::string(kPortZero)}},
      {{{"host", "h.b.c"}, {"port", "+000"}}, {"port", "0", std::string(kPortZero)}},
      {{{"scheme", "ftp"}, {"host", "h.b.c"}}, {"scheme", "ftp", "The scheme must be http or https"}},
      {{{"scheme", "https "}, {"host", "h.b.c"}},
       {"scheme", "https ", "The scheme must be http or https"}},
      {{{"scheme", " http"}, {"host", "h.b.c"}},
       {"scheme", " http", "The scheme must be http or https"}},
      {{{"scheme", "file"}, {"host", "h.b.c"}}, {"scheme", "file", "The scheme must be http or https"}},
  };
  for (const auto& c : kCases) {
    const ConfigProperties props = with(base, c.extra);
    expect_refusal(load(props), c.want, c.want.key + "=" + c.want.value);
    // The message that hosts and logs show names the key.
    auto r = load(props);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().fmt_display(), HasSubstr("key=" + c.want.key + " "));
  }
}

// Values that the requests to the service carry in their head are refused when they cannot fit
// one: libcurl refuses such a request before sending it, so every request would fail.
TEST(ConfigLoad, ValuesTooLargeForARequestAreRefusedNamingTheKey) {
  const std::size_t kJustUnderTheTextLimit = (std::size_t{1} << 20) - 100;
  const struct {
    ConfigProperties extra;
    std::string key;
    std::size_t size;
  } kCases[] = {
      {{{"role", std::string(kJustUnderTheTextLimit, 'r')}}, "role", kJustUnderTheTextLimit},
      {{{"role", std::string(kMaxRequestValueBytes + 1, 'r')}}, "role", kMaxRequestValueBytes + 1},
      {{{"user", std::string(kMaxRequestValueBytes + 1, 'u')}}, "user", kMaxRequestValueBytes + 1},
      {{{"account", std::string(kMaxRequestValueBytes + 1, 'a')}}, "account",
       kMaxRequestValueBytes + 1},
      {{{"url", "a.b." + std::string(kMaxRequestValueBytes, 'c')}}, "url",
       kMaxRequestValueBytes + 4},
      {{{"authorization_type", "PAT"},
        {"private_key", ""},
        {"personal_access_token", std::string(kMaxRequestValueBytes + 1, 't')}},
       "personal_access_token", kMaxRequestValueBytes + 1},
      {{{"data_header_overrides",
         "{\"x-a\":\"" + std::string(kMaxRequestValueBytes / 2, 'v') + "\",\"x-b\":\"" +
             std::string(kMaxRequestValueBytes / 2, 'v') + "\"}"}},
       "data_header_overrides", kMaxRequestValueBytes + 6},
  };
  for (const auto& c : kCases) {
    auto props = with(valid_jwt(), c.extra);
    if (c.key == "personal_access_token") props.erase("private_key");
    expect_refusal(load(props),
                   {c.key, "",
                    fmt::format("{} holds {} bytes, more than the 65536 bytes that a request to "
                                "the service can carry",
                                c.key, c.size)},
                   c.key);
  }
  // At the limit a value is taken.
  EXPECT_TRUE(load(with(valid_jwt(), {{"role", std::string(kMaxRequestValueBytes, 'r')}}))
                  .has_value());
}

// The extra headers of the inserts are added to requests that the HTTP client frames itself
// (it sets the host and the body's length) and that already carry the library's own headers: an
// override of a framing header would make every insert fail or be misread, one of the library's
// headers would go as a second value that a proxy or the service may take instead, and one that
// no request can carry fails every insert. Refused when the client is made.
TEST(ConfigLoad, HeaderOverridesThatWouldBreakAnInsertAreRefused) {
  const auto framing = [](std::string_view name) {
    return fmt::format(
        "header `{}` frames the request and is set by the HTTP client; it cannot be overridden",
        name);
  };
  const auto library = [](std::string_view name) {
    return fmt::format(
        "header `{}` is set by the library on the inserts; a second value, which a proxy or the "
        "service may take instead, cannot be added",
        name);
  };
  const auto bad_name = [](std::string_view shown) {
    return fmt::format(
        "header name `{}` is not a valid header name (letters, digits and !#$%&'*+-.^_`|~ only)",
        shown);
  };
  const auto bad_value = [](std::string_view name) {
    return fmt::format(
        "the value of header `{}` holds a control character (CR, LF, NUL or another but TAB), "
        "which a header cannot carry",
        name);
  };
  const struct {
    std::string overrides;  // the JSON text of the key
    std::string message;
  } kCases[] = {
      {R"({"Content-Length":"0"})", framing("Content-Length")},
      {R"({"transfer-encoding":"chunked"})", framing("transfer-encoding")},
      {R"({"HOST":"elsewhere.example.com"})", framing("HOST")},
      {R"({"Connection":"close"})", framing("Connection")},
      {R"({"Expect":"100-continue"})", framing("Expect")},
      {R"({"Upgrade":"h2c"})", framing("Upgrade")},
      {R"({"Authorization":"Bearer other"})", library("Authorization")},
      {R"({"authorization":"Basic dXNlcjpwdw=="})", library("authorization")},
      {R"({"Content-Type":"text/plain"})", library("Content-Type")},
      {R"({"CONTENT-ENCODING":"gzip"})", library("CONTENT-ENCODING")},
      {R"({"X-Norvane-Uncompressed-Content-Length":"1"})",
       library("X-Norvane-Uncompressed-Content-Length")},
      {R"({"x-norvane-min-append-timestamp-ms":"0"})", library("x-norvane-min-append-timestamp-ms")},
      {R"({"X-NORVANE-SESSION":"s"})", library("X-NORVANE-SESSION")},
      {R"({"x-norvane-authorization-token-type":"OAUTH"})",
       library("x-norvane-authorization-token-type")},
      {R"({"X-Norvane-Kavo-Token":"t"})", library("X-Norvane-Kavo-Token")},
      {R"({"Bad Name":"v"})", bad_name("Bad Name")},
      {R"({"X-Colon:":"v"})", bad_name("X-Colon:")},
      {R"({"":"v"})", bad_name("")},
      {R"({"X-\u00e9":"v"})", bad_name("X-\xC3\xA9")},
      {R"({"X\r\nInjected":"v"})", bad_name("X\\r\\nInjected")},
      {R"({"X-Api-Key":"secret\r\nInjected: 1"})", bad_value("X-Api-Key")},
      {R"({"X-Api-Key":"secret\n"})", bad_value("X-Api-Key")},
      {R"({"X-Api-Key":"secret\u0000"})", bad_value("X-Api-Key")},
      {R"({"X-Api-Key":"secret\u0007"})", bad_value("X-Api-Key")},
      {R"({"X-Api-Key":"secret\u007f"})", bad_value("X-Api-Key")},
      // Entries are judged in the order of their names.
      {R"({"X-Ok":"v","Content-Length":"5","Upgrade":"h2c"})", framing("Content-Length")},
  };
  for (const auto& c : kCases) {
    auto r = load(with(valid_jwt(), {{"data_header_overrides", c.overrides}}));
    expect_refusal(r, {"data_header_overrides", "<redacted>", c.message}, c.overrides);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().fmt_display(), Not(HasSubstr("secret"))) << c.overrides;
  }
  // Any other header may be added, also one whose name only begins like a library header, a
  // further value of a request default, and values with TAB and text beyond ASCII.
  auto ok = load(with(valid_jwt(), {{"data_header_overrides",
                                     R"({"X-Team":"ingest","Content-Type-Hint":"text/plain",)"
                                     R"("Accept-Language":"en","X-Note":"tab\there caf\u00e9",)"
                                     R"("Content-Encoding-Hint":"zstd","X-Empty":"",)"
                                     R"("Accept":"text/csv","user-agent":"mine"})"}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().fmt_display();
  EXPECT_EQ(ok->data_header_overrides.size(), 8u);
}

TEST(ConfigLoad, LogsWhenBuildingTheUrl) {
  LogCapture capture(LogLevel::Info);
  ASSERT_TRUE(load(with(without(valid_jwt(), "url"), {{"host", "h"}})).has_value());
  ASSERT_TRUE(load(valid_jwt()).has_value());
  const auto lines = capture.matching("No account URL provided");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("INFO"));
  EXPECT_THAT(lines[0], HasSubstr("core::util::config"));
  EXPECT_THAT(lines[0],
              HasSubstr("No account URL provided. Constructing from scheme, host, and port"));
}

TEST(ConfigLoad, TextsThatAreNotUtf8) {
  expect_refusal(load(with(valid_jwt(), {{"role", "r\xFF"}})),
                 {"", "", "Cannot serialize to json: the value of `role` is not valid UTF-8"},
                 "value");
  expect_refusal(load(with(valid_jwt(), {{"\xC0", "x"}})),
                 {"", "", "Cannot serialize to json: a key is not valid UTF-8"}, "key");
  // The writer escapes what the reader then decodes: quotes, backslashes, controls.
  auto r = load(with(valid_jwt(), {{"role", "a\"\\\n\x01"}}));
  ASSERT_TRUE(r.has_value()) << r.error().fmt_debug();
  EXPECT_EQ(r->role, "a\"\\\n\x01");
}

TEST(ConfigLoad, ZeroCapacitiesAreRefused) {
  for (std::string key : {"max_append_requests_to_buffer", "max_outstanding_norvane_requests"}) {
    expect_refusal(load(with(valid_jwt(), {{key, "0"}})), {key, "0", key + " must be at least 1"},
                   key);
    EXPECT_TRUE(load(with(valid_jwt(), {{key, "1"}})).has_value()) << key;
  }
}

TEST(ConfigLoad, BackoffThatNeverWaitsIsRefused) {
  for (std::string group : {"mgmt_retry_", "data_retry_", "uncommitted_retry_"}) {
    const std::string initial = group + "initial_backoff_seconds";
    const std::string multiplier = group + "backoff_multiplier";
    const std::string max = group + "max_backoff_seconds";
    expect_refusal(load(with(valid_jwt(), {{initial, "0"}})),
                   {initial, "0", initial + " must be greater than 0"}, initial);
    expect_refusal(load(with(valid_jwt(), {{max, "0"}})),
                   {max, "0", max + " must be greater than 0"}, max);
    expect_refusal(load(with(valid_jwt(), {{multiplier, "0"}})),
                   {multiplier, "0", multiplier + " must be at least 1"}, multiplier);
    auto ok = load(with(valid_jwt(), {{initial, "2"}, {multiplier, "1"}, {max, "1"}}));
    ASSERT_TRUE(ok.has_value()) << group;
  }
  auto c = load(with(valid_jwt(), {{"uncommitted_retry_initial_backoff_seconds", "3"},
                                   {"uncommitted_retry_backoff_multiplier", "4"},
                                   {"uncommitted_retry_max_backoff_seconds", "5"},
                                   {"uncommitted_retry_total_backoff_seconds", "6"},
                                   {"uncommitted_retry_jitter_ratio", "0.125"}}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->uncommitted_retry(), (BackoffSettings{3s, 4, 5s, 6s, 0.125f}));
  EXPECT_EQ(c->mgmt_retry(), (BackoffSettings{1s, 2, 60s, 7200s, 0.5f}));
}

TEST(ConfigLoad, JitterRatiosFromZeroToOne) {
  for (std::string key :
       {"mgmt_retry_jitter_ratio", "data_retry_jitter_ratio", "uncommitted_retry_jitter_ratio"}) {
    for (std::string ok : {"0", "1", "0.75", "1e-1", "-0"}) {
      EXPECT_TRUE(load(with(valid_jwt(), {{key, ok}})).has_value()) << key << "=" << ok;
    }
    const struct {
      std::string text;
      std::string shown;
    } kBad[] = {{"-0.5", "-0.5"}, {"1.5", "1.5"}, {"nan", "nan"}, {"inf", "inf"}, {"1e39", "inf"}};
    for (const auto& b : kBad) {
      expect_refusal(load(with(valid_jwt(), {{key, b.text}})),
                     {key, b.shown, key + " must be a number from 0 to 1"}, key + "=" + b.text);
    }
  }
}

TEST(AccountUrl, CapturedGroups) {
  auto m = match_account_url("http://a.b.c:81/").value();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->scheme, "http://");
  EXPECT_EQ(m->host, "a.b.c");
  EXPECT_EQ(m->port, "81");
  m = match_account_url("x-1.y.z").value();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->scheme, std::nullopt);
  EXPECT_EQ(m->port, std::nullopt);
  EXPECT_EQ(match_account_url("\xFF.b.c").value(), std::nullopt);
}

// CPU time of the calling thread: other tests running beside this one do not count.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A URL as long as the largest properties text is matched or refused in time proportional to its
// length, in a few milliseconds: a pattern that saved a backtracking state per label spent most
// of a second (seconds in a sanitizer build) on one such URL.
TEST(AccountUrl, LongUrlsAreMatchedInLinearTime) {
  constexpr std::size_t kLength = (std::size_t{1} << 20) - 100;
  const auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() + unit.size() <= bytes) out += unit;
    return out;
  };
  struct Case {
    std::string name;
    std::string url;
    bool matches;
  };
  const Case kCases[] = {
      {"one long label", std::string(kLength, 'a'), false},
      {"many labels", "a" + repeat(".a", kLength - 1), true},
      {"many labels, then a blank", "a" + repeat(".a", kLength - 2) + " ", false},
      {"many labels, then a path", "https://a" + repeat(".a", kLength - 12) + "/x", false},
      {"long port, then a letter", "a.b.c:" + std::string(kLength - 7, '1') + "x", false},
      {"labels of dashes", "https://" + repeat("-.", kLength - 9) + "-", true},
      {"many labels of a two-byte letter", "\xC3\xA9" + repeat(".\xC3\xA9", kLength - 2), true},
  };
  for (const auto& c : kCases) {
    const auto start = thread_cpu_time();
    auto m = match_account_url(c.url);
    const auto spent = thread_cpu_time() - start;
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().fmt_display();
    EXPECT_EQ(m->has_value(), c.matches) << c.name;
    EXPECT_LT(spent, std::chrono::milliseconds(250)) << c.name;
  }
}

}  // namespace
}  // namespace nv
