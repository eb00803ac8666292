/*
 * Walks text byte by byte, taking each ASCII byte on its own and decoding each byte at or past
 * 0x80 as the start of a UTF-8 sequence with decode_utf8. needs_line_escape stops at the first
 * byte or character that append_line_escaped would rewrite, so a caller can skip the copy for text
 * that needs none.
 */
#include "util/log/line_escape.h"

#include <fmt/format.h>

#include <iterator>

#include "util/log/utf8_char.h"

namespace nv {
namespace {

// Characters past ASCII that a line shows escaped.
bool escaped_code_point(char32_t cp) {
  // 0x80 to 0x9F are the C1 controls; U+2028 and U+2029 are the line and paragraph separators.
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void append_byte_escape(std::string& out, unsigned char c) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  out += "\\x";
  // High nibble first, so 0x1B gives \x1B.
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

}  // namespace

bool needs_line_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.valid || escaped_code_point(ch.code_point)) return true;
    i += ch.size;
  }
  return false;
}

void append_line_escaped(std::string& out, std::string_view text, bool double_backslashes) {
  // Room for the text plus a few escapes; the string still grows if more are needed.
  out.reserve(out.size() + text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Utf8Char ch = decode_utf8(text, i);
      if (!ch.valid) {
        // Every byte that decode_utf8 counted in the ill-formed sequence is escaped, and i then
        // moves past all of them by ch.size.
        for (std::size_t k = 0; k < ch.size; ++k) {
          append_byte_escape(out, static_cast<unsigned char>(text[i + k]));
        }
      } else if (escaped_code_point(ch.code_point)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                       static_cast<std::uint32_t>(ch.code_point));
      } else {
        out.append(text.substr(i, ch.size));
      }
      i += ch.size;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' && double_backslashes) {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      append_byte_escape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
}

}  // namespace nv
