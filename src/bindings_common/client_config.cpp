#include "bindings_common/client_config.h"

#include <fmt/format.h>

#include <optional>

#include "util/json/strict_json.h"
#include "util/text/file_read.h"
#include "util/text/secret.h"
#include "util/text/utf8.h"

namespace nv {
namespace {

// A profile file that cannot be read or parsed as a whole: named by its argument and path, so the
// message does not begin with an empty key and value.
IngestError profile_error(const std::string& path, std::string message) {
  return IngestError{errors::ConfigError{"profile_json", path, std::move(message)}};
}

// The profile's members as configuration texts. A string is taken as it is; a number is taken as
// written where the key's value is a number (a port, a size, a duration, a switch of 1 or 0);
// any other value is refused naming its key.
Result<ConfigProperties> read_profile(const std::string& path, std::string_view text) {
  ConfigProperties out;
  std::optional<IngestError> refused;
  json::Reader r(text);
  auto done = json::read_object(r, "a map", [&](std::string& key) -> json::Expected<void> {
    if (r.at_string()) {
      // Any string may be a secret: it is read into one buffer, wiped when released.
      auto value = r.read_secret_string();
      if (!value) return std::unexpected(std::move(value).error());
      // A name given twice keeps its later value.
      out.insert_or_assign(std::move(key), std::move(*value));
      return {};
    }
    const std::size_t start = r.offset();
    auto found = r.read_found();
    if (!found) return std::unexpected(std::move(found).error());
    using Kind = json::Found::Kind;
    const bool number =
        found->kind == Kind::U64 || found->kind == Kind::I64 || found->kind == Kind::F64;
    if (number && Config::takes_number(key)) {
      std::string_view written = text.substr(start, r.offset() - start);
      while (!written.empty() && (written.front() == ' ' || written.front() == '\t' ||
                                  written.front() == '\n' || written.front() == '\r')) {
        written.remove_prefix(1);
      }
      out.insert_or_assign(std::move(key), std::string(written));
      return {};
    }
    refused = IngestError{errors::ConfigError{
        key, "",
        fmt::format("Cannot parse file {}: the value of {} must be a {}, not {}", path, key,
                    Config::takes_number(key) ? "string or a number" : "string",
                    found->describe(/*redact=*/true))}};
    return std::unexpected(json::Error::custom("refused"));
  });
  if (refused) return std::unexpected(std::move(*refused));
  if (done) done = r.finish();
  if (!done) {
    return std::unexpected(
        profile_error(path, "Cannot parse file " + path + ": " + done.error().to_string()));
  }
  return out;
}

}  // namespace

Result<ConfigProperties> merge_profile_and_properties(const std::string& profile_json,
                                                      ConfigProperties properties) {
  if (profile_json.empty()) return properties;
  // Reading and parsing move the profile's text through this thread's vector registers; they are
  // wiped once the text is (declared first, so left last).
  VectorRegistersWipedAtExit wiped;
  auto text = read_text_file(profile_json);
  if (!text) {
    return std::unexpected(
        profile_error(profile_json, "Cannot open file " + profile_json + ": " + text.error()));
  }
  auto profile = read_profile(profile_json, *text);
  if (!profile) return std::unexpected(std::move(profile).error());
  // insert() keeps an existing entry: the property given by the host wins over the file's.
  for (auto& [key, value] : *profile) properties.insert({key, std::move(value)});
  return properties;
}

Result<ConfigProperties> parse_properties_map(std::string_view text) {
  if (auto bad = utf8_error(text)) {
    return std::unexpected(IngestError::fatal("Unable to parse provided map", make_cause(*bad)));
  }
  auto map = json::from_str<ConfigProperties>(text);
  if (!map) {
    return std::unexpected(
        IngestError::fatal("Unable to parse provided map", map.error().into_cause()));
  }
  return std::move(*map);
}

}  // namespace nv
