// The largest texts the front ends take from a host, refused before they are copied or sent: a
// name (client, database, schema, pipe or channel name, an offset token, a profile path, a
// property key, a bootstrap setting) holds at most 64 KiB, a property value, a properties text,
// a profile file or an invalidation message at most 1 MiB. Far above any value the service
// accepts, they keep a wrong argument from costing the process gigabytes of copies.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "prod/ingest_error.h"

namespace nv {

inline constexpr std::size_t kMaxNameBytes = 64 * 1024;
inline constexpr std::size_t kMaxTextBytes = 1024 * 1024;

// InvalidArgument naming `argument`: "<argument> is longer than the limit of <limit> bytes".
IngestError argument_too_long(std::string_view argument, std::size_t limit);

// Success when `size` is at most `limit`, else argument_too_long().
Result<void> check_argument_size(std::string_view argument, std::size_t size, std::size_t limit);

// The length of the C text `s` when it is at most `limit` bytes; reads no further than limit + 1
// bytes. NULL has length 0.
Result<std::size_t> c_text_length(const char* s, std::string_view argument, std::size_t limit);

}  // namespace nv
