// The configuration sources of client creation shared by the front ends: a JSON profile file and
// a properties map (or, for the C host, a properties text). Pure functions over their inputs; any
// host thread.
#pragma once

#include <string>
#include <string_view>

#include "prod/ingest_error.h"
#include "util/config/config.h"

namespace nv {

// The profile file's members under the properties: a key given in both keeps the property's
// value. An empty path reads no file. A member is a JSON string, or a JSON number (taken as
// written) where the key's value is numeric. Refusals are ConfigError: "Cannot open file {path}:
// {why}" and "Cannot parse file {path}: {why}" with empty key and value, and for a member of
// another type "Cannot parse file {path}: the value of {key} must be a ..." naming its key.
Result<ConfigProperties> merge_profile_and_properties(const std::string& profile_json,
                                                      ConfigProperties properties);

// A properties text: one JSON object of string members, valid UTF-8, white space around it and
// nothing after it. Any refusal is Fatal "Unable to parse provided map" with the reason as source.
Result<ConfigProperties> parse_properties_map(std::string_view text);

}  // namespace nv
