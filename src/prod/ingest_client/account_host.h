// The account host a client sends its service requests to, and the OAuth token URL: pure text
// rules applied once at client creation. Plain functions; any thread; nothing to stop.
#pragma once

#include <string>
#include <string_view>

#include "prod/ingest_error.h"
#include "util/config/config.h"

namespace nv {

// Replaces every "_" with "-" in the part of `host` before its first ".ingest" (matched exactly,
// case-sensitive); a host without ".ingest" is returned unchanged.
std::string rewrite_account_host(std::string_view host);

// The OAuth token URL of the configuration (see resolve_oauth_token_url). A configured endpoint
// that is nothing but white space or slashes is refused with ConfigError instead of becoming an
// empty URL, to which the client credentials would otherwise be posted.
Result<std::string> checked_oauth_token_url(const Config& config);

}  // namespace nv
