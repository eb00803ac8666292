// Reading a small file whole (token and key files, profiles, cgroup and /proc files), refusing
// any file larger than a key or token can be, so that a wrong path (/dev/zero, a log file) fails
// instead of growing memory until the process is killed. The bytes read leave no copy behind:
// they go straight into the caller's buffer, and a buffer outgrown is wiped before it is freed.
// Any thread; reads only the given file.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "util/text/secret.h"

namespace nv {

// The most a file read whole may hold: far above any key, token or /proc file.
inline constexpr std::size_t kMaxSmallFileBytes = std::size_t{1} << 20;  // 1 MiB

// How long reading a file whole may take. Only a file that is not a regular one (a FIFO, a
// device, a socket) can make a read wait: a writer that feeds a FIFO slowly, or never opens it,
// would otherwise hold the caller (a client's creation, a token refresh) for good.
inline constexpr std::chrono::milliseconds kSmallFileReadDeadline{5000};

// Reads the whole file at `path` into `out` (its content replaced, its capacity kept, so a caller
// that reads the same file again allocates nothing), retrying interrupted reads. 0 on success,
// EFBIG when the file holds more than `max_bytes` (`out` is then cleared; at most `max_bytes` + 1
// bytes are ever read), ETIMEDOUT when the file has not ended within `deadline` of the open,
// else the errno of the open or read that failed (`out` then holds what was read before it).
// A buffer `out` outgrows is wiped before it is freed; `out` itself is the caller's to wipe (a
// SecretString wipes itself).
int read_file_into(const std::string& path, std::string& out,
                   std::size_t max_bytes = kMaxSmallFileBytes,
                   std::chrono::milliseconds deadline = kSmallFileReadDeadline);

// The text of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The whole file (at most kMaxSmallFileBytes, read within kSmallFileReadDeadline) as UTF-8
// text, in a buffer wiped when released: these files hold keys, tokens and profiles. The error
// text names what failed ("No such file or directory (os error 2)", "File too
// large (os error 27)", "the file did not end within 5000 ms", "stream did not contain valid
// UTF-8"), never the content.
std::expected<SecretString, std::string> read_text_file(const std::string& path);

}  // namespace nv
