// The largest texts the front ends take from a host, refused before they are copied or sent: a
// name (client, database, schema, pipe or channel name, an offset token, a profile path, a
// property key, a bootstrap setting) holds at most 64 KiB, a property value, a properties text,
// a profile file or an invalidation message at most 1 MiB, and so do the keys and values of a
// properties map together. Far above any value the service accepts, they keep a wrong argument
// from costing the process gigabytes of copies.
// Pure functions and a per-call counter; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"

namespace nv {

inline constexpr std::size_t kMaxNameBytes = 64 * 1024;
inline constexpr std::size_t kMaxTextBytes = 1024 * 1024;

// InvalidArgument naming `argument`: "<argument> is longer than the limit of <limit> bytes".
IngestError argument_too_long(std::string_view argument, std::size_t limit);

// InvalidArgument naming `properties` and the key whose value is too long: "the value of <key> is
// longer than the limit of <limit> bytes".
IngestError property_value_too_long(std::string_view key, std::size_t limit);

// InvalidArgument naming `properties`, whose keys and values together pass kMaxTextBytes, and
// the key of its longest value: "properties is longer than the limit of <limit> bytes; its
// longest value is that of <key> (<bytes> bytes)". A single value just under the limit passes
// its own check and trips the whole map's, so the refusal names it as a longer one is named.
IngestError properties_too_long(std::string_view longest_key, std::size_t longest_bytes);

// The refusal of a C host's properties text above kMaxTextBytes, as a properties map with the
// same entries is refused (a key above kMaxNameBytes, a value above kMaxTextBytes, or the longest
// value of the whole), read from the text without copying it; sizes are those of the texts as
// written, escapes included. A text that is not a JSON object of strings is refused as too long
// without naming a key.
IngestError properties_text_too_long(std::string_view text);

// Success when `size` is at most `limit`, else argument_too_long().
Result<void> check_argument_size(std::string_view argument, std::size_t size, std::size_t limit);

// The bytes of a host's properties map, counted as its entries are copied: keys and values
// together may hold at most kMaxTextBytes, as the C host's properties text may, so that a map of
// many large values is refused before it is all copied.
class PropertiesBudget {
 public:
  // Counts one entry; past the limit, properties_too_long() with the longest value so far.
  Result<void> add(std::string_view key, std::size_t value_bytes);

 private:
  std::size_t used_ = 0;
  std::size_t entries_ = 0;
  std::string longest_key_;
  std::size_t longest_bytes_ = 0;
};

// The length of the C text `s` when it is at most `limit` bytes; reads no further than limit + 1
// bytes. NULL has length 0.
Result<std::size_t> c_text_length(const char* s, std::string_view argument, std::size_t limit);

}  // namespace nv
