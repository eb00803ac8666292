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

#include "util/text/secret.h"
#include "util/text/utf8.h"

namespace nv {
std::string os_error_text(int err) {
  return std::error_code(err, std::system_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

namespace {

// Bytes read at a time when the file's size is not known beforehand (a FIFO, a /proc file).
constexpr std::size_t kReadChunk = 8192;

// Gives `out` room for `needed` bytes, doubling its buffer but not beyond `most`. A file read
// whole may hold a key, a token or a profile with both: the larger buffer is taken by hand and
// the old one wiped before it is freed, where the string's own growth would leave its bytes in
// freed memory.
void reserve_wiped(std::string& out, std::size_t needed, std::size_t most) {
  if (out.capacity() >= needed) return;
  std::string larger;
  larger.reserve(std::max(needed, std::min(2 * out.capacity(), most)));
  larger.assign(out);
  secure_wipe(out);
  out.swap(larger);
}

}  // namespace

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
  // A regular file is read into one buffer of its size (and the byte that finds its end), so
  // that no shorter buffer is left behind. The bytes go straight into `out`: a buffer on the
  // stack would keep them after the call.
  if (!may_wait && st.st_size > 0) {
    const std::size_t size = std::min(static_cast<std::size_t>(st.st_size), max_bytes) + 1;
    reserve_wiped(out, size, size);
  }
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
    const std::size_t have = out.size();
    const std::size_t room = max_bytes - std::min(max_bytes, have) + 1;
    if (out.capacity() == have) {
      reserve_wiped(out, have + std::min(kReadChunk, room), max_bytes + 1);
    }
    const std::size_t want = std::min(out.capacity() - have, room);
    out.resize(have + want);  // within the capacity: the buffer stays where it is
    const ssize_t n = ::read(fd, out.data() + have, want);
    out.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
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

std::expected<SecretString, std::string> read_text_file(const std::string& path) {
  SecretString out;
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
