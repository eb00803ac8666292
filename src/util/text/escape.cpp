#include "util/text/escape.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "util/log/line_escape.h"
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

// The escape loop that JSON and debug texts share: runs of bytes that `plain` accepts are copied
// in one go; each non-ASCII character goes to `non_ascii(out, its bytes, decoded)`; an ASCII
// character with a common escape gets it, any other goes to `other(out, c)`.
template <class Out, class Plain, class NonAscii, class Other>
void append_escaped(Out& out, std::string_view s, Plain plain, NonAscii non_ascii, Other other) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Char ch = decode_utf8(s, i);
      non_ascii(out, s.substr(i, ch.size), ch);
      i += ch.size;
      continue;
    }
    if (const std::string_view esc = common_escape(c); !esc.empty()) {
      out += esc;
    } else {
      other(out, c);
    }
    ++i;
  }
}

// Counts the bytes an escape loop writes, without writing them.
struct ByteCount {
  std::size_t bytes = 0;
  void append(const char*, std::size_t n) { bytes += n; }
  ByteCount& operator+=(std::string_view s) {
    bytes += s.size();
    return *this;
  }
};

}  // namespace

bool json_plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

namespace {
// One JSON escaping for the text written and for its size, so the two never differ.
template <class Out>
void json_escape_into(Out& out, std::string_view s) {
  append_escaped(
      out, s, json_plain,
      [](Out& o, std::string_view bytes, const Utf8Char& ch) {
        // Non-ASCII is written unchanged; an ill-formed sequence becomes U+FFFD, as utf8_lossy()
        // replaces it, so that the document stays valid JSON for the host's parser.
        if (!ch.valid) {
          o += kReplacement;
        } else {
          o += bytes;
        }
      },
      [](Out& o, unsigned char c) {
        if (c == '\b') {
          o += "\\b";
        } else if (c == '\f') {
          o += "\\f";
        } else {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          o.append(esc, sizeof esc);
        }
      });
}
}  // namespace

void append_json_escaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 8);
  json_escape_into(out, s);
}

std::size_t json_escaped_size(std::string_view s) {
  ByteCount count;
  json_escape_into(count, s);
  return count.bytes;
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
  append_escaped(
      out, s, [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; },
      [](std::string& o, std::string_view bytes, const Utf8Char& ch) {
        // An ill-formed sequence shows as one \u{fffd}, as utf8_lossy() replaces it.
        if (!ch.valid) {
          o += "\\u{fffd}";
        } else if (debug_unprintable(ch.code_point)) {
          append_unicode_escape(o, ch.code_point);
        } else {
          o += bytes;
        }
      },
      [](std::string& o, unsigned char c) {
        if (c == '\0') {
          o += "\\0";
        } else {
          append_unicode_escape(o, c);
        }
      });
  out += '"';
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

std::string escape_for_log(std::string_view text) {
  // A peer's text is shown up to a bound: a multi-megabyte token or body must not make a
  // multi-megabyte log line, logged again on every retry.
  std::string out;
  if (text.size() > kMaxLoggedPeerText) {
    append_line_escaped(out, cut_for_log(text, kMaxLoggedPeerText), /*double_backslashes=*/true);
  } else {
    append_line_escaped(out, text, /*double_backslashes=*/true);
  }
  return out;
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && is_utf8_continuation(static_cast<unsigned char>(text[end]))) --end;
  return fmt::format("{}... ({} bytes in total)", text.substr(0, end), text.size());
}

}  // namespace nv
