/*
 * Builds the InvalidArgument refusals for texts above the size limits and checks sizes against
 * them. properties_text_too_long() scans a C host's properties text in place so that it gives the
 * same refusal PropertiesBudget gives when the same entries arrive as a map copied one entry at a
 * time. The two must keep naming the same key for the same entries.
 */
#include "bindings_common/argument_limits.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace nv {

IngestError argument_too_long(std::string_view argument, std::size_t limit) {
  return IngestError{errors::InvalidArgument{
      std::string(argument),
      fmt::format("{} is longer than the limit of {} bytes", argument, limit), nullptr}};
}

IngestError property_value_too_long(std::string_view key, std::size_t limit) {
  return IngestError{errors::InvalidArgument{
      "properties", fmt::format("the value of {} is longer than the limit of {} bytes", key, limit),
      nullptr}};
}

IngestError properties_too_long(std::string_view longest_key, std::size_t longest_bytes) {
  return IngestError{errors::InvalidArgument{
      "properties",
      fmt::format("properties is longer than the limit of {} bytes; its longest value is that of "
                  "{} ({} bytes)",
                  kMaxTextBytes, longest_key, longest_bytes),
      nullptr}};
}

namespace {

// A JSON string as written, from its opening quote: its content without decoding the escapes
// and the offset after the closing quote, or nothing when `text` holds no string at `at`.
std::optional<std::pair<std::string_view, std::size_t>> raw_string(std::string_view text,
                                                                   std::size_t at) {
  // A backslash skips the character after it, so an escaped quote never closes the string. For
  // example `"a\"b"` at 0 yields `a\"b` (4 bytes) and offset 6. A text that ends before a closing
  // quote yields nothing.
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return std::pair{text.substr(at + 1, i - at - 1), i + 1};
    }
  }
  return std::nullopt;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && std::string_view(" \t\r\n").find(text[at]) != std::string_view::npos) {
    ++at;
  }
  return at;
}

}  // namespace

// Any step where the text stops being an object of string members returns `plain`, which names no
// key.
IngestError properties_text_too_long(std::string_view text) {
  const IngestError plain = argument_too_long("properties", kMaxTextBytes);
  std::size_t at = skip_blanks(text, 0);
  if (at >= text.size() || text[at] != '{') return plain;
  std::string_view longest_key;
  std::size_t longest_bytes = 0;
  for (bool first = true;; first = false) {
    at = skip_blanks(text, at + 1);  // past the brace or the comma
    // An empty object has no key to name.
    if (first && at < text.size() && text[at] == '}') return plain;
    const auto key = raw_string(text, at);
    if (!key) return plain;
    // The key is refused against the name limit, as a map's key is before its value is looked at.
    if (key->first.size() > kMaxNameBytes) return argument_too_long("properties", kMaxNameBytes);
    at = skip_blanks(text, key->second);
    if (at >= text.size() || text[at] != ':') return plain;
    const auto value = raw_string(text, skip_blanks(text, at + 1));
    if (!value) return plain;
    if (value->first.size() > kMaxTextBytes) {
      return property_value_too_long(key->first, kMaxTextBytes);
    }
    // Strictly greater keeps the first of equally long values, and `first` also takes a first
    // value of zero bytes.
    if (first || value->first.size() > longest_bytes) {
      longest_key = key->first;
      longest_bytes = value->first.size();
    }
    at = skip_blanks(text, value->second);
    if (at < text.size() && text[at] == '}') break;
    if (at >= text.size() || text[at] != ',') return plain;
  }
  // Only reached at the closing brace; anything after it is not read.
  return properties_too_long(longest_key, longest_bytes);
}

Result<void> check_argument_size(std::string_view argument, std::size_t size, std::size_t limit) {
  if (size > limit) return std::unexpected(argument_too_long(argument, limit));
  return {};
}

Result<void> PropertiesBudget::add(std::string_view key, std::size_t value_bytes) {
  // Each term is at most the limit already (checked as it was copied): no overflow.
  used_ += key.size() + value_bytes;
  // The post-increment makes the first entry the longest even when its value is empty.
  if (entries_++ == 0 || value_bytes > longest_bytes_) {
    longest_key_ = key;
    longest_bytes_ = value_bytes;
  }
  // The limit is inclusive. For example "role" with 1048572 value bytes gives 4 + 1048572 =
  // 1048576 and is taken; one byte more is refused.
  if (used_ <= kMaxTextBytes) return {};
  return std::unexpected(properties_too_long(longest_key_, longest_bytes_));
}

Result<std::size_t> c_text_length(const char* s, std::string_view argument, std::size_t limit) {
  if (s == nullptr) return 0;
  // Reading at most limit + 1 bytes is enough to tell "too long" without scanning the rest of a
  // huge or unterminated text.
  const std::size_t length = ::strnlen(s, limit + 1);
  if (length > limit) return std::unexpected(argument_too_long(argument, limit));
  return length;
}

}  // namespace nv
