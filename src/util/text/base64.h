// Base64 (RFC 4648): the standard form for HTTP Basic credentials and key fingerprints, the
// URL-safe unpadded form for JWS segments. Plain functions without state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv {

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
std::string base64_encode(std::string_view bytes);
// URL-safe Base64 without padding, as JWS segments use it.
std::string base64url_encode(std::string_view bytes);
// Decodes URL-safe Base64 without padding; fails (nullopt) on "=", "+", "/", any other
// character outside the alphabet, or a length that leaves a lone character.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace nv
