/*
 * Byte-level text encoders. percent_encode copies the unreserved ASCII bytes and writes every
 * other byte as %XX with upper-case hex. to_upper_unicode walks UTF-8 text, upper-casing ASCII
 * directly and sending other decoded code points through a C.UTF-8 locale, with sharp s handled as
 * a special case.
 */
#include "prod/security/encoding.h"

#include <locale.h>
#include <wctype.h>

#include <climits>
#include <cstdint>

#include "prod/utf8.h"

namespace nv::security {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The high nibble comes first: 0x2F gives "%2F".
void append_hex(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      append_hex(out, c);
    }
  }
  return out;
}

std::string to_upper_unicode(std::string_view text) {
  // The locale is created once, on the first call, and shared by later calls. If it cannot be
  // created, non-ASCII code points are copied unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, i);
    // An invalid sequence copies just its first byte and resumes at the next one, so one bad byte
    // does not swallow the text after it.
    if (!ch.valid) {  // not UTF-8: keep the byte
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (ch.code_point == 0xDF) {  // sharp s has no single upper-case letter
      out += "SS";
    } else {
      const auto cp = static_cast<wint_t>(ch.code_point);
      append_utf8(out, utf8 ? static_cast<char32_t>(towupper_l(cp, utf8)) : ch.code_point);
    }
    i += ch.size;
  }
  return out;
}

}  // namespace nv::security
