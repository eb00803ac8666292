// The text of the TLS library's queued errors, for the error values of the modules that call
// OpenSSL directly. Reads and empties the calling thread's own error queue; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nv {

// The queued OpenSSL errors of this thread, oldest first, joined by "; "; `fallback` when none
// is queued. Empties the queue.
std::string drain_openssl_errors(std::string_view fallback);

}  // namespace nv
