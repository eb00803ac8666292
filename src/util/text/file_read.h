// Reading a small file whole (token and key files, cgroup and /proc files), refusing any file
// larger than a key or token can be, so that a wrong path (/dev/zero, a log file) fails instead
// of growing memory until the process is killed. Any thread; reads only the given file.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace nv {

// The most a file read whole may hold: far above any key, token or /proc file.
inline constexpr std::size_t kMaxSmallFileBytes = std::size_t{1} << 20;  // 1 MiB

// Reads the whole file at `path` into `out` (its content replaced, its capacity kept, so a caller
// that reads the same file again allocates nothing), retrying interrupted reads. 0 on success,
// EFBIG when the file holds more than `max_bytes` (`out` is then cleared; at most `max_bytes` + 1
// bytes are ever read), else the errno of the open or read that failed (`out` then holds what
// was read before it).
int read_file_into(const std::string& path, std::string& out,
                   std::size_t max_bytes = kMaxSmallFileBytes);

// The text of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The whole file (at most kMaxSmallFileBytes) as UTF-8 text. The error text names what failed
// ("No such file or directory (os error 2)", "File too large (os error 27)", "stream did not
// contain valid UTF-8"), never the content.
std::expected<std::string, std::string> read_text_file(const std::string& path);

}  // namespace nv
