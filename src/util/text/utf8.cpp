/*
 * Checks, explains, repairs, encodes and trims UTF-8 text, all on top of decode_utf8, which gives
 * a validity flag, a byte size and a code point for the sequence at an index. Each scanning loop
 * steps over ASCII bytes itself and hands every other byte to decode_utf8. When a sequence is
 * invalid, its size (the maximal ill-formed subpart) is what gets skipped, reported or replaced.
 * The lossy path copies valid runs whole and writes one U+FFFD per ill-formed subpart. Trimming
 * decodes forward from the front and steps back to a lead byte from the end.
 */
#include "util/text/utf8.h"

namespace nv {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Bytes below 0x80 are complete one-byte characters, so they skip the decoder.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8(s, i);
    if (!ch.valid) {
      const auto lead = static_cast<unsigned char>(s[i]);
      // A sequence counts as incomplete only if its ill-formed part runs exactly to the end and
      // starts with a possible lead byte. For "ok\xC3": i=2, size 1, 2+1 equals 3, so it is
      // incomplete. For "\xE2\x82x": 0+2 is not 3, so it is invalid, 2 bytes. For "ab\x80": 0x80
      // is outside C2..F4, so it is invalid.
      if (i + ch.size == s.size() && lead >= 0xC2 && lead <= 0xF4) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(ch.size) + " bytes from index " +
             std::to_string(i);
    }
    i += ch.size;
  }
  return std::nullopt;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  // This is a lower bound only, because each 3-byte replacement may stand for a single input byte.
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest valid run in one go.
    std::size_t run = i;
    while (run < bytes.size()) {
      if (static_cast<unsigned char>(bytes[run]) < 0x80) {
        ++run;
        continue;
      }
      const Utf8Char ch = decode_utf8(bytes, run);
      if (!ch.valid) break;
      run += ch.size;
    }
    out.append(bytes.substr(i, run - i));
    i = run;
    // The valid run reached the end, so no replacement follows.
    if (i >= bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    // Decoding again at the failing index gives the length of its maximal ill-formed subpart, so
    // each subpart costs one U+FFFD. A surrogate such as ED A0 80 decodes as three 1-byte subparts
    // and gets three replacements.
    i += decode_utf8(bytes, i).size;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

// `cp` is not checked. Example: 0xE9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Byte length of the last character of `s` when it is white space, else 0.
std::size_t trailing_white_space_len(std::string_view s) {
  // A character is at most 4 bytes: find the start of the last one.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    // Continuation bytes are stepped back over to reach the lead byte. If the last four bytes are
    // all continuations, the loop ends and the result is 0.
    if (is_utf8_continuation(static_cast<unsigned char>(s[s.size() - len]))) continue;
    const Utf8Char c = decode_utf8(s, s.size() - len);
    // The decoded character must end exactly at the end of `s`. Otherwise the bytes after its lead
    // would belong to no character that ends there.
    return (c.valid && c.size == len && is_unicode_white_space(c.code_point)) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const Utf8Char c = decode_utf8(s, 0);
    // An invalid sequence stops the trim, so ill-formed bytes are never dropped as white space.
    if (!c.valid || !is_unicode_white_space(c.code_point)) break;
    s.remove_prefix(c.size);
  }
  while (!s.empty()) {
    const std::size_t len = trailing_white_space_len(s);
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace nv
