// Reading a small file whole (token and key files, cgroup and /proc files). Any thread; reads
// only the given file.
#pragma once

#include <string>

namespace nv {

// Reads the whole file at `path` into `out` (its content replaced, its capacity kept, so a caller
// that reads the same file again allocates nothing), retrying interrupted reads. 0 on success,
// else the errno of the open or read that failed (`out` then holds what was read before it).
int read_file_into(const std::string& path, std::string& out);

}  // namespace nv
