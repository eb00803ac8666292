#include "util/text/file_read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "util/text/utf8.h"

namespace nv {
std::string os_error_text(int err) {
  return std::error_code(err, std::system_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

int read_file_into(const std::string& path, std::string& out, std::size_t max_bytes,
                   std::chrono::milliseconds deadline) {
  out.clear();
  const auto give_up_at = std::chrono::steady_clock::now() + deadline;
  // Non-blocking: opening a FIFO no writer has opened returns at once instead of waiting for
  // one, and a read of one that has no data yet waits in poll() below, against the deadline.
  // Regular files never wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  // Anything but a regular file is waited for before each read: a FIFO that no writer has
  // opened yet reads as ended, while poll() waits for the writer's first bytes or its close.
  struct stat st {};
  const bool may_wait = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  char buf[8192];
  int err = 0;
  for (;;) {
    // The deadline holds for a writer that keeps feeding a few bytes at a time too, whose reads
    // never wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        give_up_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = ETIMEDOUT;
      break;
    }
    if (may_wait) {
      pollfd p{fd, POLLIN, 0};
      const int ready =
          ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR) {
        err = errno;
        break;
      }
      if (ready <= 0) continue;  // the deadline is checked at the top
    }
    // Never asks for more than one byte past the limit: a device that never ends (/dev/zero)
    // or a huge file costs one bounded buffer.
    const std::size_t room = max_bytes - std::min(max_bytes, out.size()) + 1;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > max_bytes) {
        out.clear();
        err = EFBIG;
        break;
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err;
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::string out;
  if (const int err = read_file_into(path, out); err != 0) {
    if (err == ETIMEDOUT) {
      return std::unexpected(fmt::format("the file did not end within {} ms",
                                         kSmallFileReadDeadline.count()));
    }
    return std::unexpected(os_error_text(err));
  }
  if (!is_valid_utf8(out)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return out;
}

}  // namespace nv
