#include "util/config/config.h"

#include <chrono>
#include <type_traits>

#include "util/config/config_fields.h"
#include "util/json/strict_json.h"
#include "util/text/escape.h"

namespace nv {
namespace {

// Fields whose values never appear in a debug text or a refusal.
constexpr bool is_secret_key(std::string_view key) {
  return key == "private_key" || key == "private_key_passphrase" || key == "oauth_client_secret" ||
         key == "oauth_refresh_token" || key == "personal_access_token";
}

// Reads the JSON string of a value and hands its content to a lenient reader. A refusal has no
// position of its own: the record reader gives it the position where it stopped, as for every
// other refused member (after the closing brace when the member is the last one).
template <typename T, typename Fn>
json::Expected<T> read_text_with(json::Reader& r, Fn&& fn) {
  auto text = r.read_string();
  if (!text) return std::unexpected(std::move(text).error());
  auto value = fn(std::string_view(*text));
  if (!value) return std::unexpected(json::Error::custom(std::move(value).error()));
  return std::move(*value);
}

// A jitter ratio: a JSON number, or (as the loader writes every value) a decimal text.
json::Expected<float> read_jitter_ratio(json::Reader& r) {
  auto found = r.read_found();
  if (!found) return std::unexpected(std::move(found).error());
  ReadResult<float> v = std::unexpected(std::string());
  switch (found->kind) {
    case json::Found::Kind::String:
      v = deserialize_jitter_ratio(found->s);
      break;
    case json::Found::Kind::U64:
      v = static_cast<float>(found->u);
      break;
    case json::Found::Kind::I64:
      v = static_cast<float>(found->i);
      break;
    case json::Found::Kind::F64:
      v = to_float_saturating(found->f);
      break;
    default:
      return std::unexpected(r.fix_position(
          json::Error::invalid_type(found->describe(), "a number or a decimal text")));
  }
  // Placed by the record reader, as in read_text_with.
  if (!v) return std::unexpected(json::Error::custom(std::move(v).error()));
  return *v;
}

template <auto M>
json::Expected<void> read_field(json::Reader& r, Config& c) {
  using V = std::remove_cvref_t<decltype(c.*M)>;
  json::Expected<V> v;
  if constexpr (std::is_same_v<V, SecretString>) {
    v = r.read_secret_string();
  } else if constexpr (std::is_same_v<V, std::string>) {
    v = r.read_string();
  } else if constexpr (std::is_same_v<V, AuthorizationType>) {
    v = read_text_with<V>(r, deserialize_authorization_type);
  } else if constexpr (std::is_same_v<V, bool>) {
    v = read_text_with<V>(r, deserialize_lenient_bool);
  } else if constexpr (std::is_integral_v<V>) {
    v = read_text_with<V>(r, deserialize_lenient_integer<V>);
  } else if constexpr (std::is_same_v<V, ConfigDuration>) {
    if constexpr (M == &Config::max_append_request_buffer_duration_ms) {
      v = read_text_with<V>(r, deserialize_duration_millis);
    } else {
      v = read_text_with<V>(r, deserialize_duration_secs);
    }
  } else if constexpr (std::is_same_v<V, float>) {
    v = read_jitter_ratio(r);
  } else if constexpr (std::is_same_v<V, HeaderOverrides>) {
    v = read_text_with<V>(r, deserialize_header_overrides);
  } else {
    static_assert(!sizeof(V), "no reader for this field type");
  }
  if (!v) return std::unexpected(std::move(v).error());
  c.*M = std::move(*v);
  return {};
}

std::size_t match_key_or_skip(std::string_view key) {
  return Config::match_key(key).value_or(kConfigKeyCount);
}

// The secret keys are the SecretString fields: the type wipes their copies, the key keeps their
// values out of debug texts and refusals.
#define NV_CONFIG_SECRET_TYPE(name)                                                           \
  static_assert(is_secret_key(#name) == std::is_same_v<decltype(Config::name), SecretString>, \
                "a secret setting is held in a SecretString, and only a secret one");
NV_CONFIG_FIELDS(NV_CONFIG_SECRET_TYPE)
#undef NV_CONFIG_SECRET_TYPE

#define NV_CONFIG_FIELD_SPEC(name)                                                      \
  json::FieldSpec<Config>{#name, json::Presence::Defaulted, &read_field<&Config::name>, \
                          is_secret_key(#name)},

const json::RecordSpec<Config, kConfigKeyCount> kConfigSpec{
    "struct Config", {NV_CONFIG_FIELDS(NV_CONFIG_FIELD_SPEC)}, &match_key_or_skip};

#undef NV_CONFIG_FIELD_SPEC

template <auto M>
constexpr bool field_takes_number() {
  using V = std::remove_cvref_t<decltype(std::declval<Config&>().*M)>;
  return std::is_arithmetic_v<V> || std::is_same_v<V, ConfigDuration>;
}

// Debug texts of the field values. A secret has none: debug_string() redacts it.
void append_value(std::string& out, const SecretString& s) = delete;
void append_value(std::string& out, const std::string& s) {
  out += debug_quoted(s);
}
void append_value(std::string& out, AuthorizationType t) {
  out += to_string(t);
}
void append_value(std::string& out, bool b) {
  out += b ? "true" : "false";
}
void append_value(std::string& out, float f) {
  out += fmt::format("{}", f);
}
void append_value(std::string& out, ConfigDuration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - secs).count();
  if (nanos == 0) {
    out += fmt::format("{}s", secs.count());
  } else {
    out += fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
}
void append_value(std::string& out, const HeaderOverrides& headers) {
  // Header values may carry credentials of their own: only the names are shown.
  std::map<std::string_view, std::string_view> sorted(headers.begin(), headers.end());
  append_debug_map(out, sorted, [](std::string& o, std::string_view) { o += "<redacted>"; });
}
template <std::integral T>
void append_value(std::string& out, T v) {
  out += std::to_string(v);
}

}  // namespace

#define NV_CONFIG_KEY_NAME(name) std::string_view{#name},
const std::array<std::string_view, kConfigKeyCount> kConfigKeys{
    NV_CONFIG_FIELDS(NV_CONFIG_KEY_NAME)};
#undef NV_CONFIG_KEY_NAME

std::optional<std::size_t> Config::match_key(std::string_view name) {
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
    if (kConfigKeys[i] == name) return i;
  }
  return std::nullopt;
}

bool Config::takes_number(std::string_view key) {
#define NV_CONFIG_TAKES_NUMBER(name) field_takes_number<&Config::name>(),
  static constexpr std::array<bool, kConfigKeyCount> kNumeric{
      NV_CONFIG_FIELDS(NV_CONFIG_TAKES_NUMBER)};
#undef NV_CONFIG_TAKES_NUMBER
  const auto index = match_key(key);
  return index && kNumeric[*index];
}

ReadResult<Config> Config::read_json(std::string_view json) {
  auto c = json::from_str(json, kConfigSpec);
  if (!c) return std::unexpected(c.error().to_string());
  return std::move(*c);
}

BackoffSettings Config::mgmt_retry() const {
  return {mgmt_retry_initial_backoff_seconds, mgmt_retry_backoff_multiplier,
          mgmt_retry_max_backoff_seconds, mgmt_retry_total_backoff_seconds,
          mgmt_retry_jitter_ratio};
}

BackoffSettings Config::data_retry() const {
  return {data_retry_initial_backoff_seconds, data_retry_backoff_multiplier,
          data_retry_max_backoff_seconds, data_retry_total_backoff_seconds,
          data_retry_jitter_ratio};
}

BackoffSettings Config::uncommitted_retry() const {
  return {uncommitted_retry_initial_backoff_seconds, uncommitted_retry_backoff_multiplier,
          uncommitted_retry_max_backoff_seconds, uncommitted_retry_total_backoff_seconds,
          uncommitted_retry_jitter_ratio};
}

std::string Config::debug_string() const {
  std::string out = "Config { ";
  bool first = true;
  const auto field = [&](std::string_view name, const auto& value) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, SecretString>) {
      out += value.empty() ? "\"\"" : "<redacted>";
    } else {
      append_value(out, value);
    }
  };
#define NV_CONFIG_DEBUG_FIELD(name) field(#name, name);
  NV_CONFIG_FIELDS(NV_CONFIG_DEBUG_FIELD)
#undef NV_CONFIG_DEBUG_FIELD
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const Config& config) {
  return os << config.debug_string();
}

}  // namespace nv
