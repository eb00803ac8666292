#include "util/text/secret.h"

#include <openssl/crypto.h>

namespace nv {

void secure_wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void secure_wipe(std::string& s) {
  // The buffer holds capacity() bytes and the terminating null.
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace nv
