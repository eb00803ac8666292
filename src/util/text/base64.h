// Base64 (RFC 4648): the standard form for HTTP Basic credentials, key fingerprints and the
// keys the service hands out, the URL-safe unpadded form for JWS segments. Plain functions
// without state; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/text/secret.h"

namespace nv {

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
std::string base64_encode(std::string_view bytes);
// URL-safe Base64 without padding, as JWS segments use it.
std::string base64url_encode(std::string_view bytes);
// Decodes URL-safe Base64 without padding; fails (nullopt) on "=", "+", "/", any other
// character outside the alphabet, or a length that leaves a lone character.
std::optional<std::string> base64url_decode(std::string_view text);
// Strict standard Base64 decoding (alphabet A-Z a-z 0-9 + /, "=" padding required and canonical,
// no stray bits). The error text names the fault and its offset, never the input's bytes. The
// decoded bytes may be a key: they are wiped when released.
std::expected<SecretString, std::string> base64_decode_strict(std::string_view text);

}  // namespace nv
