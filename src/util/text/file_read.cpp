#include "util/text/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/text/utf8.h"

namespace nv {
std::string os_error_text(int err) {
  return std::error_code(err, std::system_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

int read_file_into(const std::string& path, std::string& out, std::size_t max_bytes) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[8192];
  int err = 0;
  for (;;) {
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
    } else if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err;
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::string out;
  if (const int err = read_file_into(path, out); err != 0) return std::unexpected(os_error_text(err));
  if (!is_valid_utf8(out)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return out;
}

}  // namespace nv
