/*
 * Collects this thread's queued OpenSSL errors into one message, emptying the queue, or returns
 * the fallback when none is queued.
 */
#include "util/fips_init/openssl_errors.h"

#include <openssl/err.h>

namespace nv {

std::string drain_openssl_errors(std::string_view fallback) {
  std::string text;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text.append("; ");
    text.append(buf);
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace nv
