#include "util/text/case.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "util/log/log.h"
#include "util/text/ascii.h"
#include "util/text/utf8.h"

namespace nv {
namespace {

constexpr std::string_view kLogTarget = "core::util::text";

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Characters whose upper case is several characters (the unconditional entries of the Unicode
// special casing data); sorted by code point. The Greek letters with ypogegrammeni or
// prosgegrammeni of U+1F80..U+1FAF follow a rule instead (see expanding_upper).
struct Expansion {
  char32_t from;
  std::u32string_view to;
};
constexpr std::array kExpansions = {
    Expansion{0x00DF, U"SS"},                  // sharp s
    Expansion{0x0149, U"\u02BCN"},             // n preceded by apostrophe
    Expansion{0x01F0, U"J\u030C"},             // j with caron
    Expansion{0x0390, U"\u0399\u0308\u0301"},  // iota with dialytika and tonos
    Expansion{0x03B0, U"\u03A5\u0308\u0301"},  // upsilon with dialytika and tonos
    Expansion{0x0587, U"\u0535\u0552"},        // Armenian ech yiwn
    Expansion{0x1E96, U"H\u0331"},             // h with line below
    Expansion{0x1E97, U"T\u0308"},             // t with diaeresis
    Expansion{0x1E98, U"W\u030A"},             // w with ring above
    Expansion{0x1E99, U"Y\u030A"},             // y with ring above
    Expansion{0x1E9A, U"A\u02BE"},             // a with right half ring
    Expansion{0x1F50, U"\u03A5\u0313"},        // upsilon with psili
    Expansion{0x1F52, U"\u03A5\u0313\u0300"},  // ... and varia
    Expansion{0x1F54, U"\u03A5\u0313\u0301"},  // ... and oxia
    Expansion{0x1F56, U"\u03A5\u0313\u0342"},  // ... and perispomeni
    Expansion{0x1FB2, U"\u1FBA\u0399"},        // alpha with varia and ypogegrammeni
    Expansion{0x1FB3, U"\u0391\u0399"},        // alpha with ypogegrammeni
    Expansion{0x1FB4, U"\u0386\u0399"},        // alpha with oxia and ypogegrammeni
    Expansion{0x1FB6, U"\u0391\u0342"},        // alpha with perispomeni
    Expansion{0x1FB7, U"\u0391\u0342\u0399"},  // ... and ypogegrammeni
    Expansion{0x1FBC, U"\u0391\u0399"},        // capital alpha with prosgegrammeni
    Expansion{0x1FC2, U"\u1FCA\u0399"},        // eta with varia and ypogegrammeni
    Expansion{0x1FC3, U"\u0397\u0399"},        // eta with ypogegrammeni
    Expansion{0x1FC4, U"\u0389\u0399"},        // eta with oxia and ypogegrammeni
    Expansion{0x1FC6, U"\u0397\u0342"},        // eta with perispomeni
    Expansion{0x1FC7, U"\u0397\u0342\u0399"},  // ... and ypogegrammeni
    Expansion{0x1FCC, U"\u0397\u0399"},        // capital eta with prosgegrammeni
    Expansion{0x1FD2, U"\u0399\u0308\u0300"},  // iota with dialytika and varia
    Expansion{0x1FD3, U"\u0399\u0308\u0301"},  // iota with dialytika and oxia
    Expansion{0x1FD6, U"\u0399\u0342"},        // iota with perispomeni
    Expansion{0x1FD7, U"\u0399\u0308\u0342"},  // iota with dialytika and perispomeni
    Expansion{0x1FE2, U"\u03A5\u0308\u0300"},  // upsilon with dialytika and varia
    Expansion{0x1FE3, U"\u03A5\u0308\u0301"},  // upsilon with dialytika and oxia
    Expansion{0x1FE4, U"\u03A1\u0313"},        // rho with psili
    Expansion{0x1FE6, U"\u03A5\u0342"},        // upsilon with perispomeni
    Expansion{0x1FE7, U"\u03A5\u0308\u0342"},  // upsilon with dialytika and perispomeni
    Expansion{0x1FF2, U"\u1FFA\u0399"},        // omega with varia and ypogegrammeni
    Expansion{0x1FF3, U"\u03A9\u0399"},        // omega with ypogegrammeni
    Expansion{0x1FF4, U"\u038F\u0399"},        // omega with oxia and ypogegrammeni
    Expansion{0x1FF6, U"\u03A9\u0342"},        // omega with perispomeni
    Expansion{0x1FF7, U"\u03A9\u0342\u0399"},  // ... and ypogegrammeni
    Expansion{0x1FFC, U"\u03A9\u0399"},        // capital omega with prosgegrammeni
    Expansion{0xFB00, U"FF"},                  // Latin ligatures
    Expansion{0xFB01, U"FI"},
    Expansion{0xFB02, U"FL"},
    Expansion{0xFB03, U"FFI"},
    Expansion{0xFB04, U"FFL"},
    Expansion{0xFB05, U"ST"},
    Expansion{0xFB06, U"ST"},
    Expansion{0xFB13, U"\u0544\u0546"},  // Armenian ligatures
    Expansion{0xFB14, U"\u0544\u0535"},
    Expansion{0xFB15, U"\u0544\u053B"},
    Expansion{0xFB16, U"\u054E\u0546"},
    Expansion{0xFB17, U"\u0544\u053D"},
};
static_assert(std::ranges::is_sorted(kExpansions, {}, &Expansion::from));

// The upper case of `cp` when it is several characters, else empty.
std::u32string_view expanding_upper(char32_t cp) {
  // U+1F80..U+1FAF: alpha, eta and omega with breathing (and accent) and ypogegrammeni, small
  // and capital with prosgegrammeni, in rows of 16 (8 small, 8 capital). Each becomes the
  // capital letter with the same breathing and accent (row start + the low 3 bits) followed
  // by capital iota.
  if (cp >= 0x1F80 && cp <= 0x1FAF) {
    static constexpr std::array<std::array<char32_t, 2>, 48> kIotaRows = [] {
      std::array<std::array<char32_t, 2>, 48> rows{};
      constexpr char32_t kCapitalBase[] = {0x1F08, 0x1F28, 0x1F68};  // alpha, eta, omega
      for (char32_t i = 0; i < 48; ++i) rows[i] = {kCapitalBase[i / 16] + (i & 7), 0x0399};
      return rows;
    }();
    const auto& row = kIotaRows[cp - 0x1F80];
    return {row.data(), row.size()};
  }
  const auto it = std::ranges::lower_bound(kExpansions, cp, {}, &Expansion::from);
  if (it != kExpansions.end() && it->from == cp) return it->to;
  return {};
}

// The locale that gives towupper_l and towlower_l the Unicode simple mappings: the first UTF-8
// locale of the list that this machine has (the C.UTF-8 locale is part of the C library's base
// package on Debian), or none; its absence is logged once.
locale_t unicode_ctype_locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    NV_LOG_WARN(kLogTarget,
                "No UTF-8 locale (C.UTF-8) is installed: case mapping leaves letters outside "
                "ASCII as they are, except those whose upper case is several letters");
    return static_cast<locale_t>(0);
  }();
  return locale;
}

// The one-character upper case of `cp` (itself when it has none).
char32_t simple_upper(char32_t cp) {
  if (cp < 0x80) return static_cast<unsigned char>(ascii_to_upper(static_cast<char>(cp)));
  const locale_t locale = unicode_ctype_locale();
  if (locale == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
}

// The one-character lower case of `cp` (itself when it has none).
char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return static_cast<unsigned char>(ascii_to_lower(static_cast<char>(cp)));
  const locale_t locale = unicode_ctype_locale();
  if (locale == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

// Whether `cp` has a case (a letter that upper- or lower-cases to another character).
bool is_cased(char32_t cp) {
  if (cp < 0x80) return is_ascii_alpha(static_cast<char>(cp));
  const locale_t locale = unicode_ctype_locale();
  if (locale == static_cast<locale_t>(0)) return false;
  const auto w = static_cast<wint_t>(cp);
  return towlower_l(w, locale) != w || towupper_l(w, locale) != w;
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
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += ascii_to_upper(static_cast<char>(c));
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.valid) {  // not UTF-8: keep the byte
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (auto expanded = expanding_upper(ch.code_point); !expanded.empty()) {
      for (char32_t e : expanded) append_utf8(out, e);
    } else {
      append_utf8(out, simple_upper(ch.code_point));
    }
    i += ch.size;
  }
  return out;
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

bool lowercase_equals(std::string_view s, std::string_view lower_ascii) {
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < s.size()) {
    const Utf8Char ch = decode_utf8(s, i);
    if (!ch.valid) return false;
    i += ch.size;
    char32_t c = ch.code_point;
    if (c < 0x80) {
      c = static_cast<unsigned char>(ascii_to_lower(static_cast<char>(c)));
    } else if (c == 0x212A) {
      c = 'k';
    } else {
      return false;
    }
    if (k >= lower_ascii.size() || static_cast<char32_t>(lower_ascii[k]) != c) return false;
    ++k;
  }
  return k == lower_ascii.size();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_to_lower(x) == ascii_to_lower(y); });
}

}  // namespace nv
