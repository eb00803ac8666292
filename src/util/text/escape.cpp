#include "util/text/escape.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "util/text/utf8.h"

namespace nv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

// The two-character escape of an ASCII character that JSON and debug texts both write so
// ('"', '\\', tab, line feed, carriage return), or an empty text.
std::string_view common_escape(unsigned char c) {
  struct Escape {
    char c;
    std::string_view text;
  };
  static constexpr Escape kEscapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\r', "\\r"},
  };
  for (const Escape& e : kEscapes) {
    if (e.c == static_cast<char>(c)) return e.text;
  }
  return {};
}

}  // namespace

bool json_plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

void append_json_escaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of characters that need no escape in one go.
    std::size_t run = i;
    while (run < s.size() && json_plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Non-ASCII is written unchanged; an ill-formed sequence becomes U+FFFD, as utf8_lossy()
      // replaces it, so that the document stays valid JSON for the host's parser.
      const Utf8Char ch = decode_utf8(s, i);
      if (!ch.valid) {
        out += kReplacement;
      } else {
        out.append(s.data() + i, ch.size);
      }
      i += ch.size;
      continue;
    }
    if (const std::string_view esc = common_escape(c); !esc.empty()) {
      out += esc;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
    ++i;
  }
}

namespace {
// Characters written as \u{..} in a debug text: controls (C0 without the named escapes, DEL, C1)
// and the line and paragraph separators, which would break a log line.
bool debug_unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void append_unicode_escape(std::string& out, char32_t cp) {
  out += "\\u{";
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
  out.append(buf, r.ptr);
  out += '}';
}
}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // An ill-formed sequence shows as one \u{fffd}, as utf8_lossy() replaces it.
      const Utf8Char ch = decode_utf8(s, i);
      if (!ch.valid) {
        out += "\\u{fffd}";
      } else if (debug_unprintable(ch.code_point)) {
        append_unicode_escape(out, ch.code_point);
      } else {
        out.append(s.data() + i, ch.size);
      }
      i += ch.size;
      continue;
    }
    if (const std::string_view esc = common_escape(c); !esc.empty()) {
      out += esc;
    } else if (c == '\0') {
      out += "\\0";
    } else {
      append_unicode_escape(out, c);
    }
    ++i;
  }
  out += '"';
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

namespace {

std::string escape_control(std::string_view text) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x").push_back(kUpperHex[c >> 4]);
          out.push_back(kUpperHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

}  // namespace

std::string escape_for_log(std::string_view text) {
  // A peer's text is shown up to a bound: a multi-megabyte token or body must not make a
  // multi-megabyte log line, logged again on every retry.
  if (text.size() > kMaxLoggedPeerText) return escape_control(cut_for_log(text, kMaxLoggedPeerText));
  return escape_control(text);
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && is_utf8_continuation(static_cast<unsigned char>(text[end]))) --end;
  return fmt::format("{}... ({} bytes in total)", text.substr(0, end), text.size());
}

}  // namespace nv
