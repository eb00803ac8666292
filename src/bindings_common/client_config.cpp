#include "bindings_common/client_config.h"

#include "util/json/strict_json.h"
#include "util/text/file_read.h"
#include "util/text/utf8.h"

namespace nv {
namespace {

IngestError config_error(std::string message) {
  return IngestError{errors::ConfigError{"", "", std::move(message)}};
}

}  // namespace

Result<ConfigProperties> merge_profile_and_properties(const std::string& profile_json,
                                                      ConfigProperties properties) {
  if (profile_json.empty()) return properties;
  auto text = read_text_file(profile_json);
  if (!text) return std::unexpected(config_error("Cannot open file " + profile_json + ": " + text.error()));
  auto profile = json::from_str<ConfigProperties>(*text);
  if (!profile) {
    return std::unexpected(
        config_error("Cannot parse file " + profile_json + ": " + profile.error().to_string()));
  }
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
