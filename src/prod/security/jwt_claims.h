// Reading a received JWT without checking its signature: only to learn when it expires, so
// that a refresh can be scheduled. Never use the result to trust the token.
// Plain functions without state; callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "prod/ingest_error.h"
#include "util/json/strict_json.h"

namespace nv::security {

// The claims of a token payload. `exp` of a received token is in seconds since the epoch.
struct JwtClaims {
  std::optional<std::uint64_t> exp;
  std::optional<std::uint64_t> iat;
  std::optional<std::string> iss;
  std::optional<std::string> sub;
  // Every other member (arrays and objects by their kind only), kept unread.
  std::map<std::string, json::Found> extra;

  // The payload must be an object; exp/iat/iss/sub given twice, an exp or iat that is not a
  // non-negative 64-bit integer, or an iss or sub that is neither string nor null are refused.
  // Values are never quoted in a refusal.
  static json::Expected<JwtClaims> read_json(json::Reader& r);
};

// The JOSE header of a received token.
struct JoseHeader {
  std::string alg;
  std::optional<std::string> typ;
  static json::Expected<JoseHeader> read_json(json::Reader& r);
};

struct DecodedJwt {
  JoseHeader header;
  JwtClaims claims;
};

// Splits a compact JWT at its last two dots and decodes the header and the claims, both URL-safe
// Base64 without padding. Failure: AuthTokenError "Failed to decode JWT token: {}" for
// `client_identifier`.
Result<DecodedJwt> decode_jwt_claims(std::string_view token, std::string_view client_identifier);

}  // namespace nv::security
