// Random identifiers in the version-4 UUID form, for client ids, request ids and SDK ids.
// Thread-safe; the random bytes come from the kernel, a block at a time per thread (a forked
// child draws fresh ones).
#pragma once

#include <string>

namespace nv {

// A fresh random version-4 UUID: 36 characters, lower-case hex, hyphenated 8-4-4-4-12.
std::string new_uuid_v4();

}  // namespace nv
