/*
 * Opens the file and appends 8 KiB reads until end of file, retrying reads interrupted by a
 * signal. The descriptor is closed on every path after a successful open.
 */
#include "prod/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nv {

int read_file_into(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[8192];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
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

}  // namespace nv
