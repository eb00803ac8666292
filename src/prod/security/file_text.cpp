/*
 * Reads a whole file into a string and refuses it unless it is valid UTF-8, turning a failed
 * read's OS error code into that code's system message.
 */
#include "prod/security/file_text.h"

#include <system_error>

#include "prod/file_read.h"
#include "prod/utf8.h"

namespace nv::security {
namespace {

std::string os_error(int err) {
  return std::error_code(err, std::system_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::string out;
  // A nonzero result from read_file_into is taken as an OS error number.
  if (const int err = read_file_into(path, out); err != 0) return std::unexpected(os_error(err));
  if (!is_valid_utf8(out)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return out;
}

}  // namespace nv::security
