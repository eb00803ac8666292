/*
 * Reads JSON text strictly through a cursor (`pos_`) over the whole input. Each read first skips
 * whitespace with `peek_ws`, then either consumes one value or returns an `Error` that carries a
 * line and column. Containers are read as a sequence of calls: `begin_object`/`begin_array`, then
 * `next_key` with `object_colon` and a value, or `next_element` with a value, for each item, then
 * `end_object`/`end_array`, and `finish` once the top value is done. A `depth_` counter and a
 * per-depth `first_` flag decide whether the next item must be preceded by a comma. `walk_record`
 * builds records on these calls, taking either a keyed object or a positional array, and names any
 * value that has the wrong type through `Found`, hiding its text while the reader is redacting.
 */
#include "util/json/strict_json.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "util/text/ascii.h"
#include "util/text/utf8.h"

namespace nv::json {
namespace {

// Message texts for every refusal; `Error` adds the position separately.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
// Appended to a value's kind in place of its text while the reader is redacting, e.g. "integer
// (value redacted)".
constexpr std::string_view kRedacted = " (value redacted)";

// `what`, then what was expected instead: the form of every type, value and length error.
std::string with_expected(std::string what, std::string_view expected) {
  what += ", expected ";
  what += expected;
  return what;
}

// 24 bytes hold the 20 digits of the largest uint64 with room to spare, so `to_chars` cannot fail
// here.
void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Rust-style float text as found values name it: shortest digits, no exponent, ".0" added to
// whole numbers.
std::string float_text_with_point(double v) {
  std::string s = shortest_decimal(v);
  // Example: 3.0 gives "3" from `shortest_decimal` and becomes "3.0"; 2.5 keeps "2.5"; "inf" and
  // "NaN" are left as they are.
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Converts the text of a JSON number that does not fit a 64-bit integer. Overflow to infinity
// is refused by the caller; underflow gives a zero of the number's sign.
std::optional<double> number_text_to_double(std::string_view text) {
  double v = 0;
  // On `result_out_of_range`, `from_chars` leaves `v` untouched, so the digits are examined below
  // to pick zero or refusal.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc{} && std::isfinite(v)) return v;
  if (r.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude: the position of the
    // first non-zero digit relative to the point, plus the exponent.
    bool negative = !text.empty() && text[0] == '-';
    std::size_t i = negative ? 1 : 0;
    long long magnitude = 0;
    bool seen_nonzero = false, after_point = false;
    long long lead = 0;
    // `magnitude` ends as the power of ten of the first non-zero digit. Example: "0.00012" adds -3
    // for the three zeros after the point and -1 for the leading digit, giving -4; "123" counts
    // two digits after the first, giving 2.
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      char c = text[i];
      if (c == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (c != '0') {
          seen_nonzero = true;
          lead = after_point ? -1 : 0;
        } else if (after_point) {
          --magnitude;
        }
      } else if (!after_point) {
        ++lead;
      }
    }
    magnitude += lead;
    long long exp = 0;
    if (i < text.size()) {
      ++i;
      bool neg_exp = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
      for (; i < text.size(); ++i) {
        // The clamp keeps `exp * 10` from overflowing on absurdly long exponents; any value this
        // large already decides the outcome.
        exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1'000'000'000);
      }
      if (neg_exp) exp = -exp;
    }
    // Example: "1e-400" has magnitude 0 and exponent -400, so it underflows to 0.0; "123e400" sums
    // to 402 and is refused as overflow. All zero digits always read as zero.
    if (!seen_nonzero || magnitude + exp < 0) return negative ? -0.0 : 0.0;
  }
  return std::nullopt;
}

// Adapts an `Error` to the `ErrorCause` interface by holding its own copy and forwarding both
// texts to it.
class JsonCause final : public ErrorCause {
 public:
  explicit JsonCause(Error e) : e_(std::move(e)) {}
  std::string message() const override { return e_.to_string(); }
  std::string debug() const override { return e_.debug(); }

 private:
  Error e_;
};

}  // namespace

// --- Error ----------------------------------------------------------------------------------

std::string Error::to_string() const {
  if (line_ == 0) return message_;
  std::string out = message_;
  out += " at line ";
  append_uint(out, line_);
  out += " column ";
  append_uint(out, column_);
  return out;
}

std::string Error::debug() const {
  // Unlike `to_string`, this always prints the line and column, zeros included.
  std::string out = "Error(";
  out += debug_quoted(message_);
  out += ", line: ";
  append_uint(out, line_);
  out += ", column: ";
  append_uint(out, column_);
  out += ')';
  return out;
}

SharedCause Error::into_cause() const {
  return std::make_shared<JsonCause>(*this);
}

Error Error::invalid_type(std::string_view found, std::string_view expected) {
  // Example: "invalid type: integer `5`, expected a string".
  return Error(with_expected("invalid type: " + std::string(found), expected));
}

Error Error::invalid_value(std::string_view found, std::string_view expected) {
  return Error(with_expected("invalid value: " + std::string(found), expected));
}

Error Error::invalid_length(std::size_t count, std::string_view expected) {
  // Example: "invalid length 1, expected " followed by the text from `array_expecting`.
  std::string m = "invalid length ";
  append_uint(m, count);
  return Error(with_expected(std::move(m), expected));
}

Error Error::missing_field(std::string_view field) {
  return Error("missing field `" + std::string(field) + "`");
}

Error Error::duplicate_field(std::string_view field) {
  return Error("duplicate field `" + std::string(field) + "`");
}

std::string array_expecting(std::string_view expecting, std::size_t n) {
  std::string out(expecting);
  out += " with ";
  append_uint(out, n);
  // The noun agrees with `n`: "with 1 element" but "with 2 elements".
  out += n == 1 ? " element" : " elements";
  return out;
}

// --- Found values -----------------------------------------------------------------------------

std::string shortest_decimal(double v) {
  // Non-finite values have no digits to lay out, so they get fixed words.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out without an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = 0;
  // `from_chars` for integers does not accept a leading '+', so it is stepped over; a '-' is
  // parsed as part of the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  // Zero prints as "0", and negative zero as "-0", because the sign already in `out` is kept.
  if (digits == "0") return out + "0";
  // Examples: 0.00123 is "1.23e-03", so point is -2, which gives "0." + "00" + "123". 1e21 has
  // point 22, so 21 zeros follow "1". 1234.5 has point 4 and splits as "1234.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

std::string Number::describe(bool redact) const {
  std::string out;
  switch (kind) {
    case Kind::U64:
    case Kind::I64:
      // Both integer kinds share one description and differ only in which field holds the value.
      if (redact) return "integer" + std::string(kRedacted);
      out = "integer `";
      out += kind == Kind::U64 ? std::to_string(u) : std::to_string(i);
      out += '`';
      return out;
    case Kind::F64:
      if (redact) return "floating point" + std::string(kRedacted);
      return "floating point `" + float_text_with_point(f) + "`";
  }
  return out;
}

std::string Found::describe(bool redact) const {
  switch (kind) {
    // Null, sequences and maps carry no value text, so redaction does not change them.
    case Kind::Null:
      return "null";
    case Kind::Bool:
      if (redact) return "boolean" + std::string(kRedacted);
      return b ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
      // Numbers are described through `Number` so integers and floats read the same wherever they
      // appear.
      return Number{Number::Kind::U64, u, 0, 0}.describe(redact);
    case Kind::I64:
      return Number{Number::Kind::I64, 0, i, 0}.describe(redact);
    case Kind::F64:
      return Number{Number::Kind::F64, 0, 0, f}.describe(redact);
    case Kind::String:
      if (redact) return "string" + std::string(kRedacted);
      return "string " + debug_quoted(s);
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  return {};
}

// --- Positions --------------------------------------------------------------------------------

std::pair<std::size_t, std::size_t> Reader::position_of(std::size_t index) const {
  std::string_view head = text_.substr(0, index);
  std::size_t nl = head.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line =
      1 + static_cast<std::size_t>(std::count(head.begin(), head.begin() + start_of_line, '\n'));
  return {line, index - start_of_line};
}

Error Reader::error_here(std::string message) const {
  // `pos_` is already past the last consumed character, so this points at that character.
  auto [line, column] = position_of(pos_);
  return Error(std::move(message), line, column);
}

Error Reader::error_at_peek(std::string message) const {
  // Points at the character not yet consumed, which is one column later; at the end of the text it
  // points at the end.
  auto [line, column] = position_of(std::min(text_.size(), pos_ + 1));
  return Error(std::move(message), line, column);
}

Error Reader::fix_position(Error e) const {
  // Errors built by the `Error::invalid_*` factories have no position; they get the cursor's
  // position here, and an earlier one is never overwritten.
  if (e.has_position()) return e;
  auto [line, column] = position_of(pos_);
  return std::move(e).with_position(line, column);
}

// --- Scalars ----------------------------------------------------------------------------------

std::optional<unsigned char> Reader::peek_ws() {
  // Only the four JSON whitespace characters are skipped. The next character is returned without
  // being consumed; at the end, `pos_` sits at the end of the text.
  while (pos_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// `rest` is what remains of a literal after its first letter; a mismatch is reported just past the
// differing character.
Expected<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    if (text_[pos_++] != expected) return std::unexpected(error_here(std::string(kExpectedIdent)));
  }
  return {};
}

Expected<Number> Reader::parse_number_after_sign(bool positive) {
  // Precondition: for a negative number, the '-' has already been consumed. `start` still includes
  // it, because a float is re-read from the raw text.
  const std::size_t start = positive ? pos_ : pos_ - 1;  // include the '-'
  if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofValue)));
  unsigned char c = static_cast<unsigned char>(text_[pos_++]);
  std::uint64_t significand = 0;
  bool as_float = false;
  // "0" alone is a valid integer, but "01" is refused at the '1'.
  if (c == '0') {
    // Only one leading zero.
    if (auto p = peek(); p && is_ascii_digit(*p))
      return std::unexpected(error_at_peek(std::string(kInvalidNumber)));
  } else if (c >= '1' && c <= '9') {
    significand = c - '0';
    while (auto p = peek()) {
      if (!is_ascii_digit(*p)) break;
      std::uint64_t digit = *p - '0';
      // Switches to float before `significand * 10 + digit` can wrap. Example: 1844674407370955161
      // followed by 5 still fits as UINT64_MAX, while followed by 6 becomes a float.
      if (!as_float && (significand > (UINT64_MAX - digit) / 10)) as_float = true;
      if (!as_float) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error_here(std::string(kInvalidNumber)));
  }
  if (auto p = peek(); p && *p == '.') {
    as_float = true;
    ++pos_;
    bool any = false;
    while (auto q = peek()) {
      if (!is_ascii_digit(*q)) break;
      ++pos_;
      any = true;
    }
    // A point needs at least one digit after it: "1." at the end is an EOF error, and "1.x" is an
    // invalid number.
    if (!any) {
      if (peek()) return std::unexpected(error_at_peek(std::string(kInvalidNumber)));
      return std::unexpected(error_at_peek(std::string(kEofValue)));
    }
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    as_float = true;
    ++pos_;
    if (auto q = peek(); q && (*q == '+' || *q == '-')) ++pos_;
    // The exponent also needs a digit, after an optional sign.
    if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    if (!is_ascii_digit(static_cast<unsigned char>(text_[pos_++])))
      return std::unexpected(error_here(std::string(kInvalidNumber)));
    while (auto q = peek()) {
      if (!is_ascii_digit(*q)) break;
      ++pos_;
    }
  }
  Number n;
  if (!as_float) {
    if (positive) {
      n.kind = Number::Kind::U64;
      n.u = significand;
      return n;
    }
    // Negation is done on the unsigned magnitude because 2^63 has no positive int64; it maps
    // straight to INT64_MIN.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::I64;
      n.i = significand == static_cast<std::uint64_t>(INT64_MAX) + 1
                ? INT64_MIN
                : -static_cast<std::int64_t>(significand);
      return n;
    }
    // -0 and negatives beyond 64 bits are floating point.
    n.kind = Number::Kind::F64;
    // Example: -9223372036854775809 has a magnitude of 2^63 + 1 and is read as the nearest double.
    n.f = -static_cast<double>(significand);
    return n;
  }
  // Floats are converted from the full text, so overflow to infinity is refused here, while
  // underflow gives a signed zero.
  auto v = number_text_to_double(text_.substr(start, pos_ - start));
  if (!v) return std::unexpected(error_here(std::string(kNumberOutOfRange)));
  n.kind = Number::Kind::F64;
  n.f = *v;
  return n;
}

Expected<std::uint16_t> Reader::decode_hex_escape() {
  // At the end of the text, the cursor jumps to the end so the EOF error points there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error_here(std::string(kEofString)));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    // A negative value marks a non-hex character. All four characters are consumed before the
    // escape is refused.
    int h = ascii_hex_value(text_[pos_ + k]);
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error_here(std::string(kInvalidEscape)));
  return static_cast<std::uint16_t>(v);
}

Expected<void> Reader::parse_escape(std::string* out) {
  // Precondition: the backslash has been consumed.
  if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
  const char c = text_[pos_++];
  // The escapes that stand for one character, by the letter after the backslash.
  static constexpr std::pair<char, char> kSingle[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                      {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                                      {'r', '\r'}, {'t', '\t'}};
  for (const auto& [letter, ch] : kSingle) {
    if (c != letter) continue;
    if (out) out->push_back(ch);
    return {};
  }
  if (c != 'u') return std::unexpected(error_here(std::string(kInvalidEscape)));
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(std::move(n).error());
  // Skipped strings are not checked for surrogate pairing.
  if (!out) return {};  // skipped strings only need the escape to be well-formed
  // A trailing surrogate with no leading one is refused.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error_here(std::string(kLoneSurrogate)));
  if (*n < 0xD800 || *n > 0xDBFF) {
    append_utf8(*out, *n);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char expected : std::string_view("\\u")) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
    if (text_[pos_++] != expected)
      return std::unexpected(error_here(std::string(kUnexpectedEndOfHex)));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(std::move(n2).error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_here(std::string(kLoneSurrogate)));
  append_utf8(*out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

Expected<void> Reader::parse_string_body(std::string* out) {
  // Precondition: the opening quote has been consumed. `run` marks the start of the unescaped
  // stretch, which is copied in one append when an escape or the closing quote is reached.
  std::size_t run = pos_;
  for (;;) {
    // Fast scan to the next quote, backslash or control character.
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (out) out->append(text_.data() + run, pos_ - run);
    if (c == '"') {
      ++pos_;
      // Raw bytes are copied unchecked, so UTF-8 validity is checked once over the whole decoded
      // value. Skipped strings are never checked.
      if (out && !is_valid_utf8(*out))
        return std::unexpected(error_here(std::string(kInvalidCodePoint)));
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (auto e = parse_escape(out); !e) return e;
      run = pos_;
      continue;
    }
    if (out) ++pos_;  // a value being read is refused after the character, a skipped one at it
    return std::unexpected(error_here(std::string(kControlChar)));
  }
}

// `expected` names the wanted type in the invalid-type message when the value is not a string.
Expected<std::string> Reader::read_string(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofValue)));
  if (*c != '"') return std::unexpected(invalid_type_here(expected));
  ++pos_;
  std::string out;
  if (auto e = parse_string_body(&out); !e) return std::unexpected(std::move(e).error());
  return out;
}

Expected<SecretString> Reader::read_secret_string() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofValue)));
  if (*c != '"') return std::unexpected(invalid_type_here("a string"));
  ++pos_;
  // The string as written is at least as long as what it reads as: up to the closing quote (or
  // the end of the text, for one that never ends), an escaped quote skipped.
  std::size_t end = pos_;
  while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
  SecretString out;
  out.reserve(std::min(end, text_.size()) - pos_);
  if (auto e = parse_string_body(&out); !e) return std::unexpected(std::move(e).error());
  return out;
}

bool Reader::at_string() {
  const auto c = peek_ws();
  return c && *c == '"';
}

Expected<bool> Reader::read_bool() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofValue)));
  if (*c == 't' || *c == 'f') {
    ++pos_;
    auto e = parse_ident(*c == 't' ? "rue" : "alse");
    if (!e) return std::unexpected(std::move(e).error());
    // Only 't' leads to true; the literal has already been checked in full.
    return *c == 't';
  }
  return std::unexpected(invalid_type_here("a boolean"));
}

Expected<Number> Reader::read_number(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofValue)));
  if (*c == '-') {
    ++pos_;
    return parse_number_after_sign(false);
  }
  if (is_ascii_digit(*c)) return parse_number_after_sign(true);
  return std::unexpected(invalid_type_here(expected));
}

Expected<double> Reader::read_f64() {
  auto n = read_number("f64");
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->kind) {
    case Number::Kind::U64:
      return static_cast<double>(n->u);
    case Number::Kind::I64:
      return static_cast<double>(n->i);
    case Number::Kind::F64:
      return n->f;
  }
  return 0.0;
}

Expected<float> Reader::read_f32() {
  auto n = read_number("f32");
  if (!n) return std::unexpected(std::move(n).error());
  double d = n->kind == Number::Kind::U64   ? static_cast<double>(n->u)
             : n->kind == Number::Kind::I64 ? static_cast<double>(n->i)
                                            : n->f;
  // Narrowing rounds to nearest; beyond the float range it becomes infinity, as a cast
  // of an out-of-range value would be undefined.
  constexpr double kOverflow = 0x1.ffffffp127;
  // 0x1.ffffffp127 lies halfway between FLT_MAX (0x1.fffffep127) and 2^128. Round-to-nearest-even
  // sends that value and anything larger to infinity.
  if (std::fabs(d) >= kOverflow) return d < 0 ? -HUGE_VALF : HUGE_VALF;
  // Values above FLT_MAX but below the halfway point round down to FLT_MAX.
  if (std::fabs(d) > FLT_MAX) return d < 0 ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(d);
}

Expected<bool> Reader::read_null() {
  auto c = peek_ws();
  // Anything other than 'n', including the end of the text, returns false with nothing consumed,
  // so the caller can read the value normally.
  if (!c || *c != 'n') return false;
  ++pos_;
  if (auto e = parse_ident("ull"); !e) return std::unexpected(std::move(e).error());
  return true;
}

Expected<Found> Reader::read_found() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofValue)));
  Found f;
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto e = parse_ident("ull"); !e) return std::unexpected(std::move(e).error());
      f.kind = Found::Kind::Null;
      return f;
    case 't':
    case 'f': {
      ++pos_;
      if (auto e = parse_ident(*c == 't' ? "rue" : "alse"); !e)
        return std::unexpected(std::move(e).error());
      f.kind = Found::Kind::Bool;
      f.b = *c == 't';
      return f;
    }
    case '"':
      ++pos_;
      if (auto e = parse_string_body(&f.s); !e) return std::unexpected(std::move(e).error());
      f.kind = Found::Kind::String;
      return f;
    case '[':
    case '{':
      // Only the kind of a container is kept; its contents are checked for syntax and then passed
      // over.
      if (auto e = skip_value(); !e) return std::unexpected(std::move(e).error());
      f.kind = *c == '[' ? Found::Kind::Seq : Found::Kind::Map;
      return f;
    default:
      break;
  }
  if (*c == '-' || is_ascii_digit(*c)) {
    if (*c == '-') ++pos_;
    auto n = parse_number_after_sign(*c != '-');
    if (!n) return std::unexpected(std::move(n).error());
    f.kind = n->kind == Number::Kind::U64   ? Found::Kind::U64
             : n->kind == Number::Kind::I64 ? Found::Kind::I64
                                            : Found::Kind::F64;
    // All three number fields are copied, but only the one matching `kind` is meaningful.
    f.u = n->u;
    f.i = n->i;
    f.f = n->f;
    return f;
  }
  return std::unexpected(error_at_peek(std::string(kExpectedValue)));
}

Error Reader::invalid_type_here(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return error_at_peek(std::string(kExpectedValue));
  Found f;
  switch (*c) {
    // Containers are named without being read, so the position stays at the bracket. Every other
    // value is read in full, and its error, if any, replaces this one.
    case '[':
      f.kind = Found::Kind::Seq;
      break;
    case '{':
      f.kind = Found::Kind::Map;
      break;
    default: {
      // A character that cannot start a JSON value has no kind to name.
      if (*c != 'n' && *c != 't' && *c != 'f' && *c != '"' && *c != '-' && !is_ascii_digit(*c))
        return error_at_peek(std::string(kExpectedValue));
      auto r = read_found();
      if (!r) return std::move(r).error();
      f = std::move(*r);
      break;
    }
  }
  // `redacting()` decides whether the offending value's text appears in the message.
  return fix_position(Error::invalid_type(f.describe(redacting()), expected));
}

Expected<void> Reader::skip_value() {
  // An explicit stack of open brackets: deeply nested input cannot exhaust the call stack.
  std::vector<unsigned char> stack;
  // `enclosing` is the container whose next item is about to be read, or empty at the top level.
  // `stack` holds the kinds of the containers around it.
  std::optional<unsigned char> enclosing;
  for (;;) {
    auto c = peek_ws();
    if (!c) return std::unexpected(error_at_peek(std::string(kEofValue)));
    std::optional<unsigned char> frame;
    switch (*c) {
      case 'n':
        ++pos_;
        if (auto e = parse_ident("ull"); !e) return e;
        break;
      case 't':
        ++pos_;
        if (auto e = parse_ident("rue"); !e) return e;
        break;
      case 'f':
        ++pos_;
        if (auto e = parse_ident("alse"); !e) return e;
        break;
      case '"':
        ++pos_;
        if (auto e = parse_string_body(nullptr); !e) return e;
        break;
      case '[':
      case '{':
        // The container being left is saved so that closing the new one can return to it.
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        ++pos_;
        frame = *c;
        break;
      default:
        if (*c == '-' || is_ascii_digit(*c)) {
          if (*c == '-') ++pos_;
          auto n = parse_number_after_sign(*c != '-');
          if (!n) return std::unexpected(std::move(n).error());
          break;
        }
        return std::unexpected(error_at_peek(std::string(kExpectedValue)));
    }
    bool accept_comma;
    unsigned char current;
    // Just after an opening bracket, no comma is allowed. Just after an item, a comma or the
    // closer must follow.
    if (frame) {
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      return {};
    }
    for (;;) {
      auto d = peek_ws();
      if (!d) {
        return std::unexpected(error_at_peek(std::string(current == '[' ? kEofList : kEofObject)));
      }
      // After a comma, the loop goes on to read the next item, along with its key when the
      // container is an object.
      if (*d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      bool closes = (*d == ']' && current == '[') || (*d == '}' && current == '{');
      // Just after an opening bracket, anything other than the closer is taken as the first item.
      // For example, "[,1]" fails when ',' is read as a value.
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(error_at_peek(
              std::string(current == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd)));
        }
        break;
      }
      ++pos_;
      // Closing the outermost container ends the skip. Otherwise the parent becomes current, and
      // its items are still followed by a comma or a closer.
      if (stack.empty()) return {};
      current = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Object items are `"key":` before the value; keys are checked only for syntax.
    if (current == '{') {
      auto d = peek_ws();
      if (!d) return std::unexpected(error_at_peek(std::string(kEofObject)));
      if (*d != '"') return std::unexpected(error_at_peek(std::string(kKeyMustBeString)));
      ++pos_;
      if (auto e = parse_string_body(nullptr); !e) return e;
      auto colon = peek_ws();
      if (!colon) return std::unexpected(error_at_peek(std::string(kEofObject)));
      if (*colon != ':') return std::unexpected(error_at_peek(std::string(kExpectedColon)));
      ++pos_;
    }
    // The next loop pass reads the value that belongs to `current`.
    enclosing = current;
  }
}

// --- Objects and arrays -----------------------------------------------------------------------

Expected<void> Reader::open() {
  // Depths reach at most kMaxDepth - 1. Precondition: `peek_ws` has just returned the bracket,
  // which is consumed here.
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(error_at_peek(std::string(kRecursionLimit)));
  ++pos_;
  ++depth_;
  // Marks that no item has been read yet at this depth, so the first one needs no comma.
  first_[static_cast<std::size_t>(depth_)] = true;
  return {};
}

Expected<bool> Reader::begin_object() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofValue)));
  // A value that is not an object is left unconsumed, so the caller can try another form.
  if (*c != '{') return false;
  if (auto e = open(); !e) return std::unexpected(std::move(e).error());
  return true;
}

Expected<bool> Reader::begin_array() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofValue)));
  if (*c != '[') return false;
  if (auto e = open(); !e) return std::unexpected(std::move(e).error());
  return true;
}

Expected<std::optional<unsigned char>> Reader::next_item(char close, std::string_view comma_or_end,
                                                         std::string_view eof) {
  // The flag for this depth, set by `open`, decides whether a comma must come before the item.
  auto first = first_[static_cast<std::size_t>(depth_)];
  auto c = peek_ws();
  // The closer is left for `end_object`/`end_array` to consume.
  if (c && *c == close) return std::optional<unsigned char>{};
  if (c && *c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c) {
    if (!first) return std::unexpected(error_at_peek(std::string(comma_or_end)));
    first = false;
  } else {
    return std::unexpected(error_at_peek(std::string(eof)));
  }
  if (!c) return std::unexpected(error_at_peek(std::string(kEofValue)));
  // "[1,]" is refused here: a closer right after a comma.
  if (*c == close) return std::unexpected(error_at_peek(std::string(kTrailingComma)));
  return c;
}

Expected<std::optional<std::string>> Reader::next_key() {
  auto c = next_item('}', kExpectedObjectCommaOrEnd, kEofObject);
  if (!c) return std::unexpected(std::move(c).error());
  if (!*c) return std::optional<std::string>{};
  // The returned character is the first of the key, not yet consumed.
  if (**c != '"') return std::unexpected(error_at_peek(std::string(kKeyMustBeString)));
  ++pos_;
  std::string key;
  if (auto e = parse_string_body(&key); !e) return std::unexpected(std::move(e).error());
  return std::optional<std::string>{std::move(key)};
}

Expected<void> Reader::object_colon() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofObject)));
  if (*c != ':') return std::unexpected(error_at_peek(std::string(kExpectedColon)));
  ++pos_;
  return {};
}

Expected<void> Reader::end_object() {
  auto c = peek_ws();
  // `close` runs before the checks, so it runs on the error paths too.
  close();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofObject)));
  if (*c == '}') {
    ++pos_;
    return {};
  }
  // Any character other than '}' means more input than the object allows.
  if (*c == ',') return std::unexpected(error_at_peek(std::string(kTrailingComma)));
  return std::unexpected(error_at_peek(std::string(kTrailingCharacters)));
}

Expected<bool> Reader::next_element() {
  auto c = next_item(']', kExpectedListCommaOrEnd, kEofList);
  if (!c) return std::unexpected(std::move(c).error());
  return c->has_value();
}

Expected<void> Reader::end_array() {
  auto c = peek_ws();
  close();
  if (!c) return std::unexpected(error_at_peek(std::string(kEofList)));
  if (*c == ']') {
    ++pos_;
    return {};
  }
  // Reached when a fixed-length array has items left over. "[1,]" becomes a trailing-comma error,
  // and "[1,2,3]" read as two items reports trailing characters at the 3.
  if (*c == ',') {
    ++pos_;
    auto d = peek_ws();
    if (d && *d == ']') return std::unexpected(error_at_peek(std::string(kTrailingComma)));
  }
  return std::unexpected(error_at_peek(std::string(kTrailingCharacters)));
}

// Used on every refusal inside an object so the depth is unwound before the error returns.
Error Reader::fail_in_object(Error e) {
  // The closing brace counts to the position of a refusal that has none yet.
  if (auto c = peek_ws(); c && *c == '}') ++pos_;
  close();
  return fix_position(std::move(e));
}

// The result of `end_array` is discarded: it runs only to unwind the depth and move the cursor,
// and the original error is kept.
Error Reader::fail_in_array(Error e) {
  (void)end_array();
  return fix_position(std::move(e));
}

Expected<void> Reader::finish() {
  // Only whitespace may follow the top-level value.
  if (peek_ws()) return std::unexpected(error_at_peek(std::string(kTrailingCharacters)));
  return {};
}

// --- Records ----------------------------------------------------------------------------------

namespace detail {

Expected<void> walk_record(Reader& r, const RecordWalk& w, void* out) {
  // Redaction stays in force for the whole record when it is marked secret. The inner per-field
  // scope adds redaction for secret fields.
  Reader::RedactScope whole(r, w.record_secret);
  auto is_object = r.begin_object();
  if (!is_object) return std::unexpected(std::move(is_object).error());
  if (*is_object) {
    // Records have at most 128 fields.
    std::bitset<128> seen;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(r.fail_in_object(std::move(key).error()));
      if (!*key) break;
      // `match` returns an index of `n` or more for keys that are not fields of the record.
      std::size_t i = w.match(w.spec, **key);
      // Unknown keys are allowed, but their values must still be valid JSON.
      if (i >= w.n) {
        if (auto c = r.object_colon(); !c)
          return std::unexpected(r.fail_in_object(std::move(c).error()));
        if (auto s = r.skip_value(); !s)
          return std::unexpected(r.fail_in_object(std::move(s).error()));
        continue;
      }
      // A field given twice is refused as soon as its key is met, before its value.
      if (seen[i])
        return std::unexpected(r.fail_in_object(Error::duplicate_field(w.name(w.spec, i))));
      if (auto c = r.object_colon(); !c)
        return std::unexpected(r.fail_in_object(std::move(c).error()));
      Reader::RedactScope field(r, w.secret(w.spec, i));
      if (auto v = w.read_field(w.spec, i, r, out); !v)
        return std::unexpected(r.fail_in_object(std::move(v).error()));
      seen[i] = true;
    }
    for (std::size_t i = 0; i < w.n; ++i) {
      // The check runs before '}' is consumed, so `fail_in_object` places a missing-field error
      // just after the closing brace.
      if (!seen[i] && w.presence(w.spec, i) == Presence::Required)
        return std::unexpected(r.fail_in_object(Error::missing_field(w.name(w.spec, i))));
    }
    return r.end_object();
  }
  auto is_array = r.begin_array();
  if (!is_array) return std::unexpected(std::move(is_array).error());
  // A value that is neither an object nor an array is named in an invalid-type error against
  // `w.expecting`.
  if (!*is_array) return std::unexpected(r.invalid_type_here(w.expecting));
  std::size_t count = 0;
  for (std::size_t i = 0; i < w.n; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(r.fail_in_array(std::move(more).error()));
    if (!*more) {
      // An array shorter than the record may leave only Defaulted fields unfilled. Example: with n
      // = 2, "[1]" and a Required second field fails with "invalid length 1, expected …with 2
      // elements".
      if (w.presence(w.spec, i) == Presence::Defaulted) continue;
      return std::unexpected(
          r.fail_in_array(Error::invalid_length(count, array_expecting(w.expecting, w.n))));
    }
    Reader::RedactScope field(r, w.secret(w.spec, i));
    if (auto v = w.read_field(w.spec, i, r, out); !v)
      return std::unexpected(r.fail_in_array(std::move(v).error()));
    ++count;
  }
  // Extra elements beyond `n` are refused by `end_array`.
  return r.end_array();
}

}  // namespace detail
}  // namespace nv::json
