// The largest texts the front ends take from a host, refused before they are copied or sent: a
// name (client, database, schema, pipe or channel name, an offset token, a profile path, a
// property key, a bootstrap setting) holds at most 64 KiB, a property value, a properties text,
// a profile file or an invalidation message at most 1 MiB, and so do the keys and values of a
// properties map together. Far above any value the service accepts, they keep a wrong argument
// from costing the process gigabytes of copies.
// Pure functions and a per-call counter; any thread.
#pragma once

#include <cstddef>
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

// Success when `size` is at most `limit`, else argument_too_long().
Result<void> check_argument_size(std::string_view argument, std::size_t size, std::size_t limit);

// The bytes of a host's properties map, counted as its entries are copied: keys and values
// together may hold at most kMaxTextBytes, as the C host's properties text may, so that a map of
// many large values is refused before it is all copied.
class PropertiesBudget {
 public:
  // Counts one entry; past the limit, argument_too_long("properties", kMaxTextBytes).
  Result<void> add(std::size_t key_bytes, std::size_t value_bytes);

 private:
  std::size_t used_ = 0;
};

// The length of the C text `s` when it is at most `limit` bytes; reads no further than limit + 1
// bytes. NULL has length 0.
Result<std::size_t> c_text_length(const char* s, std::string_view argument, std::size_t limit);

}  // namespace nv
