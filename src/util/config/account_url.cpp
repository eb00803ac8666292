#include "util/config/account_url.h"

#include <algorithm>
#include <memory>
#include <mutex>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace nv {
namespace {

// PCRE2's own \w under PCRE2_UCP is letters, numbers and '_'. The pattern means the Unicode
// word class: alphabetic characters, marks, decimal digits, connector punctuation and the join
// controls. It is spelled out here so that, for example, a combining accent or a zero-width
// joiner counts as a word character while a superscript two does not.
constexpr std::string_view kUnicodeWordClass = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";

// The account URL pattern as the engine runs it: the same language and the same groups 1, 3
// and 7, with every quantifier possessive and the repeated label group not capturing. Nothing
// the pattern takes can be given back to a match: a label ends only at a character that no label
// holds ('.', ':', '/' or the end), so the scheme, each label, the port and the final slash
// either match as far as they reach or not at all. Backtracking into them, as the plain pattern
// does, made each of the half a million labels of a long URL cost a saved state.
constexpr std::string_view kEnginePattern =
    R"(^(https?://)?+((([\w\d-]++)(?:\.[\w\d-]++){2,}+)(:(\d++))?+)/?+$)";
constexpr int kSchemeGroup = 1;
constexpr int kHostGroup = 3;
constexpr int kPortGroup = 6;

std::string engine_pattern() {
  std::string out;
  const std::string_view p = kEnginePattern;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size() && p[i + 1] == 'w') {
      // Every \w of the pattern stands inside a bracketed class.
      out += kUnicodeWordClass;
      ++i;
    } else {
      out += p[i];
    }
  }
  return out;
}

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "unknown PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

struct CompiledPattern {
  pcre2_code* code = nullptr;
  std::string error;  // set when compiling failed
  ~CompiledPattern() { pcre2_code_free(code); }
};

const CompiledPattern& compiled_pattern() {
  static const CompiledPattern* const pattern = [] {
    auto* p = new CompiledPattern;
    const std::string text = engine_pattern();
    int code = 0;
    PCRE2_SIZE offset = 0;
    // DOLLAR_ENDONLY: '$' matches only at the very end, never before a final newline.
    p->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                            PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
    if (p->code == nullptr) {
      p->error = pcre2_error_text(code) + " at offset " + std::to_string(offset);
    }
    return p;
  }();
  return *pattern;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

}  // namespace

Result<std::optional<AccountUrlMatch>> match_account_url(std::string_view url) {
  const CompiledPattern& pattern = compiled_pattern();
  if (pattern.code == nullptr) {
    return std::unexpected(IngestError::fatal(
        "Regex error when parsing ACCOUNT_URL_REGEX: " + pattern.error, make_cause(pattern.error)));
  }
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create_from_pattern(pattern.code, nullptr));
  if (!md)
    return std::unexpected(IngestError::fatal("out of memory while matching the account url"));
  const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0,
                             0, md.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<AccountUrlMatch>{};
  if (rc < 0) {
    // Ill-formed UTF-8 cannot be an account url.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
      return std::optional<AccountUrlMatch>{};
    }
    return std::unexpected(
        IngestError::fatal("Regex error when matching the account url: " + pcre2_error_text(rc)));
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  const auto group = [&](int g) -> std::optional<std::string> {
    if (g >= rc || ov[2 * g] == PCRE2_UNSET) return std::nullopt;
    return std::string(url.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
  };
  return AccountUrlMatch{group(kSchemeGroup), group(kHostGroup), group(kPortGroup)};
}

std::string redact_url_user_info(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // The last '@' of the authority ends the user information (a password may hold '@' itself).
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::string out(url.substr(0, authority));
  out += "***";
  out += url.substr(at);
  return out;
}

}  // namespace nv
