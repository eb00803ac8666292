/*
 * Decodes a JWT's header and claims into typed structs and turns each failure into an auth-token
 * error for the client. decode_jwt_claims splits the token at its last two dots, base64url-decodes
 * the first two segments and gives each to the JSON reader, which calls the read_json methods
 * here. The segment after the last dot is never decoded. Both readers refuse a repeated known
 * field through read_once; the claims reader keeps unknown fields in extra, while the header
 * reader skips them.
 */
#include "prod/security/jwt_claims.h"

#include <fmt/format.h>

#include "util/text/base64.h"

namespace nv::security {
namespace {

using json::Error;
using json::Expected;
using json::Reader;

// The seen flag marks a field as read, so a second occurrence is refused whatever value the first
// one left in the slot.
template <typename T>
Expected<void> read_once(Reader& r, std::optional<T>& slot, bool& seen, std::string_view name) {
  if (seen) return std::unexpected(Error::duplicate_field(name));
  seen = true;
  auto v = json::Decode<std::optional<T>>::read(r);
  if (!v) return std::unexpected(std::move(v).error());
  slot = std::move(*v);
  return {};
}

}  // namespace

json::Expected<JwtClaims> JwtClaims::read_json(json::Reader& r) {
  // Claims may carry personal data: found values stay out of the refusal texts.
  Reader::RedactScope redact(r);
  JwtClaims c;
  bool seen[4] = {};
  auto res =
      json::read_object(r, "struct JwtClaims", [&](const std::string& key) -> Expected<void> {
        if (key == "exp") return read_once(r, c.exp, seen[0], key);
        if (key == "iat") return read_once(r, c.iat, seen[1], key);
        if (key == "iss") return read_once(r, c.iss, seen[2], key);
        if (key == "sub") return read_once(r, c.sub, seen[3], key);
        // Unknown fields are kept; a repeated unknown key is not refused, and its last value
        // replaces the earlier one.
        auto found = r.read_found();
        if (!found) return std::unexpected(std::move(found).error());
        c.extra.insert_or_assign(key, std::move(*found));
        return {};
      });
  if (!res) return std::unexpected(std::move(res).error());
  return c;
}

json::Expected<JoseHeader> JoseHeader::read_json(json::Reader& r) {
  JoseHeader h;
  std::optional<std::string> alg;
  bool seen[2] = {};
  auto res = json::read_object(r, "struct Header", [&](const std::string& key) -> Expected<void> {
    if (key == "alg") return read_once(r, alg, seen[0], key);
    if (key == "typ") return read_once(r, h.typ, seen[1], key);
    return r.skip_value();
  });
  if (!res) return std::unexpected(std::move(res).error());
  // typ may be absent, but a header without alg is refused.
  if (!alg) return std::unexpected(Error::missing_field("alg"));
  h.alg = std::move(*alg);
  return h;
}

Result<DecodedJwt> decode_jwt_claims(std::string_view token, std::string_view client_identifier) {
  auto fail = [&](std::string_view why) -> Result<DecodedJwt> {
    return std::unexpected(IngestError{errors::AuthTokenError{
        std::string(client_identifier), fmt::format("Failed to decode JWT token: {}", why)}});
  };
  auto last = token.rfind('.');
  // A dot at index 0 is refused here because the search below starts at last - 1. For "h.c.s",
  // last is 3 and second_last is 1, so the header is "h" and the claims are "c".
  if (last == std::string_view::npos || last == 0) return fail("InvalidToken");
  auto second_last = token.rfind('.', last - 1);
  if (second_last == std::string_view::npos) return fail("InvalidToken");

  auto header_bytes = base64url_decode(token.substr(0, second_last));
  if (!header_bytes) return fail("InvalidHeaderBase64");
  auto header = json::from_str<JoseHeader>(*header_bytes);
  if (!header) return fail(fmt::format("InvalidHeaderJson: {}", header.error().to_string()));

  auto payload_bytes = base64url_decode(token.substr(second_last + 1, last - second_last - 1));
  if (!payload_bytes) return fail("InvalidClaimsBase64");
  auto claims = json::from_str<JwtClaims>(*payload_bytes);
  if (!claims) return fail(fmt::format("InvalidClaimsJson: {}", claims.error().to_string()));
  return DecodedJwt{std::move(*header), std::move(*claims)};
}

}  // namespace nv::security
