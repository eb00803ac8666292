// Text encodings shared by the token managers: Base64 (standard and URL-safe), RFC 3986
// percent-encoding and Unicode upper-casing. Plain functions without state; callable from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::security {

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
std::string base64_encode(std::string_view bytes);
// URL-safe Base64 without padding, as JWS segments use it.
std::string base64url_encode(std::string_view bytes);
// Decodes URL-safe Base64 without padding; fails (nullopt) on "=", "+", "/", any other
// character outside the alphabet, or a length that leaves a lone character.
std::optional<std::string> base64url_decode(std::string_view text);

// RFC 3986 percent-encoding: every byte outside A-Z, a-z, 0-9, "-", ".", "_", "~" as %XX.
std::string percent_encode(std::string_view text);

// The full Unicode upper-case mapping of UTF-8 text (ASCII a-z to A-Z; "ß" becomes "SS").
// Bytes that are not valid UTF-8 are kept as they are.
std::string to_upper_unicode(std::string_view text);

}  // namespace nv::security
