#include "util/execution_env/env.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>

#include "prod/utf8.h"

namespace nv {
namespace {

// The C library's Unicode case tables; null when the C.UTF-8 locale is missing, in which case
// only ASCII letters are lowered.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  const locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(0)) return false;
  const auto w = static_cast<wint_t>(cp);
  return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

}  // namespace

std::optional<std::string> process_env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::string to_lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool prev_letter_cased = false;  // whether the previous character was a cased letter
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char ch = decode_utf8(s, i);
    if (!ch.valid) {
      out.push_back(s[i]);
      ++i;
      prev_letter_cased = false;
      continue;
    }
    const char32_t cp = ch.code_point;
    const std::size_t n = ch.size;
    if (cp == 0x130) {
      // Capital I with dot above lowers to i followed by a combining dot above.
      append_utf8(out, 'i');
      append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {
      // Capital sigma becomes the final form at the end of a word: after a cased letter and
      // not before one.
      bool next_cased = false;
      if (i + n < s.size()) {
        const Utf8Char next = decode_utf8(s, i + n);
        if (next.valid) next_cased = is_cased(next.code_point);
      }
      append_utf8(out, prev_letter_cased && !next_cased ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
    prev_letter_cased = is_cased(cp);
    i += n;
  }
  return out;
}

}  // namespace nv
