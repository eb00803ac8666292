// Escaping of text for the places it is shown: inside a JSON string (the error documents that
// hosts parse), as a quoted debug text (error debug forms and log lines) and as a peer's text
// inside a log line. Both replace an
// ill-formed UTF-8 sequence as utf8_lossy() does. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nv {

// True for a byte written unchanged inside a JSON string: printable ASCII but '"' and '\'.
bool json_plain(unsigned char c);

// Escapes `s` as the inside of a JSON string: ", \, \b \t \n \f \r, other controls as
// \u00xx (lower-case hex); valid UTF-8, non-ASCII included, written unchanged; an ill-formed
// sequence becomes U+FFFD, so hosts always receive valid JSON.
void append_json_escaped(std::string& out, std::string_view s);
// The number of bytes append_json_escaped() appends for `s`, for a caller that must write into a
// buffer of its final size. append_json_escaped() itself asks for room for s.size() + 8 more
// bytes before it writes.
std::size_t json_escaped_size(std::string_view s);

// The debug text of a text value: double-quoted, \" \\ \t \r \n \0 escaped, other
// non-printable characters as \u{hex}, an ill-formed sequence as \u{fffd}.
std::string debug_quoted(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);

// The debug text of a map, {"key": value, ...} in the map's order: each key as debug_quoted()
// writes it, each value as `append_value(out, value)` writes it.
template <class Map, class AppendValue>
void append_debug_map(std::string& out, const Map& map, AppendValue append_value) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, key);
    out += ": ";
    append_value(out, value);
  }
  out += '}';
}

// The most bytes of one peer text that escape_for_log() shows.
inline constexpr std::size_t kMaxLoggedPeerText = 8 * 1024;

// Text from outside (a peer's body, code or message) as a log line may carry it: control
// characters (CR and LF included) and DEL written as \n, \r, \t or \xNN, bytes that are not
// UTF-8 as \xNN, C1 controls and line separators as \u{..} (append_line_escaped()), and a
// backslash doubled, so a peer cannot end a log line and forge the next one. Text above
// kMaxLoggedPeerText bytes is cut there (at a character boundary), with a note of its full size.
std::string escape_for_log(std::string_view text);

// `text` cut to `max_bytes` at a character boundary, with a note of its full size.
std::string cut_for_log(std::string_view text, std::size_t max_bytes);

}  // namespace nv
