#include "util/text/base64.h"

#include <cstdint>

#include <fmt/core.h>

#include "util/text/ascii.h"

namespace nv {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// The 6-bit value of a symbol of `alphabet` (its index), or -1.
int symbol_value(const char* alphabet, char c) {
  if (is_ascii_alpha(c)) return c <= 'Z' ? c - 'A' : c - 'a' + 26;
  if (is_ascii_digit(c)) return c - '0' + 52;
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

// Decodes the unpadded symbols `text` into `out`; the offset of the first symbol outside
// `alphabet`, or nullopt when all decoded. The bits left after the last whole byte stay in
// `acc` (their count in `bits`) for a caller that checks the canonical form.
template <typename Out>
std::optional<std::size_t> decode64(std::string_view text, const char* alphabet, Out& out,
                                    std::uint32_t& acc, int& bits) {
  acc = 0;
  bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = symbol_value(alphabet, text[i]);
    if (v < 0) return i;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode64(bytes, kStd, true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode64(bytes, kUrl, false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  if (decode64(text, kUrl, out, acc, bits)) return std::nullopt;
  return out;
}

std::expected<SecretString, std::string> base64_decode_strict(std::string_view text) {
  // The text may be a key: errors name the position of a fault, never the offending byte.
  if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length"));
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::string_view data = text.substr(0, text.size() - pad);
  // The decoded bytes are a secret too: a refused text leaves no partial copy behind.
  SecretString out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  if (const auto bad = decode64(data, kStd, out, acc, bits)) {
    if (data[*bad] == '=') return std::unexpected(std::string("Invalid padding"));
    return std::unexpected(fmt::format("Invalid symbol at offset {}", *bad));
  }
  // Canonical form: the bits left over after the last whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol at offset {}", data.size() - 1));
  }
  return out;
}

}  // namespace nv
