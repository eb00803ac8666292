// Reading a small text file whole (token files, key files), with the I/O error as text.
#pragma once

#include <expected>
#include <string>

namespace nv::security {

// The whole file as UTF-8 text; the error text names what failed ("No such file or directory",
// "stream did not contain valid UTF-8"), never the content.
std::expected<std::string, std::string> read_text_file(const std::string& path);

}  // namespace nv::security
