// Strict JSON reading of the service's records and of the client configuration: one pull reader
// over a text, with the refusal texts and positions that the service protocol and the
// configuration loading promise ("duplicate field `x` at line 1 column 10").
// A Reader is a plain value used by one thread at a time; the record tables are constants that
// any number of threads may read.
//
// Reading a record takes a field table:
//
//   struct Point { std::int64_t x = 0; std::optional<std::string> label; };
//   constexpr json::RecordSpec<Point, 2> kPoint{
//       "struct Point",
//       {json::field<&Point::x>("x", json::Presence::Required),
//        json::field<&Point::label>("label", json::Presence::Optional)}};
//   json::Expected<Point> p = json::from_str(text, kPoint);
//
// A type with `static json::Expected<T> read_json(json::Reader&)` can stand as a field, as the
// value of a map or inside std::optional, and can be read with json::from_str<T>(text).
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "prod/ingest_error.h"
#include "util/text/secret.h"

namespace nv::json {

// A refusal of the reader. Errors raised while a value is read carry the position where reading
// stopped (line from 1, column counting bytes from the line start); errors made by a value's own
// checks (Error::custom and the other factories) get the position of the enclosing value when
// they leave it.
class Error {
 public:
  explicit Error(std::string message, std::size_t line = 0, std::size_t column = 0)
      : message_(std::move(message)), line_(line), column_(column) {}

  // The text without position, e.g. "missing field `x`".
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  // "{message} at line {line} column {column}", or the message alone when it has no position.
  std::string to_string() const;
  // Error("{message}", line: L, column: C)
  std::string debug() const;
  // This error as the cause of an IngestError (message: to_string(), debug: debug()).
  SharedCause into_cause() const;

  // Factories of the fixed refusal texts (unpositioned).
  static Error custom(std::string message) { return Error(std::move(message)); }
  static Error invalid_type(std::string_view found, std::string_view expected);
  static Error invalid_value(std::string_view found, std::string_view expected);
  static Error invalid_length(std::size_t count, std::string_view expected);
  static Error missing_field(std::string_view field);
  static Error duplicate_field(std::string_view field);

  Error with_position(std::size_t line, std::size_t column) && {
    line_ = line;
    column_ = column;
    return std::move(*this);
  }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

template <typename T>
using Expected = std::expected<T, Error>;

// One JSON value as found in the text, for checks that look at a value before deciding how to
// read it. Arrays and objects are read past and only their kind is kept.
struct Found {
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;  // Kind::U64 (non-negative integers)
  std::int64_t i = 0;   // Kind::I64 (negative integers)
  double f = 0;         // Kind::F64 (fractions, exponents, integers beyond 64 bits, -0)
  std::string s;        // Kind::String, escapes decoded

  // How the value is named in invalid-type and invalid-value texts: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map". With `redact` the
  // value itself is left out ("string (value redacted)").
  std::string describe(bool redact = false) const;
};

// A JSON number as the reader parses it: non-negative integers that fit 64 bits as U64, negative
// ones that fit as I64, everything else as F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string describe(bool redact = false) const;
};

// Shortest decimal text that reads back as `v`, never in exponent form ("1.5", "100", "-0").
std::string shortest_decimal(double v);

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// The pull reader. Every read skips white space first (space, tab, line feed, carriage return).
class Reader {
 public:
  // Reads `text`, which must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  // --- Values -----------------------------------------------------------------------------
  // A JSON string, escapes decoded; invalid UTF-8 and lone surrogates are refused. Any other
  // value fails with "invalid type: {found}, expected {expected}".
  Expected<std::string> read_string(std::string_view expected = "a string");
  // As read_string(), for a secret: read into one buffer that never grows (so no partial copy
  // is left in freed memory) and that is wiped when released. The buffer holds the string as
  // written, up to its closing quote (escapes only shorten it).
  Expected<SecretString> read_secret_string();
  // True when a string stands next (white space before it is skipped, the string left in place):
  // a reader of a value that may be a secret or another kind reads it with read_secret_string().
  bool at_string();
  Expected<bool> read_bool();
  // A JSON number, with the integer and range rules of the target type; `expected` is the
  // type's short name ("u8", "u16", "u32", "u64", "i8" ... "i64", "f32", "f64").
  template <Integer T>
  Expected<T> read_integer();
  Expected<double> read_f64();
  Expected<float> read_f32();
  Expected<Number> read_number(std::string_view expected);
  // Consumes a literal null and says true, or leaves any other value in place and says false.
  Expected<bool> read_null();
  // Reads any one value (arrays and objects are read past whole).
  Expected<Found> read_found();
  // Reads past any one well-formed value, whatever its depth, without recursion.
  Expected<void> skip_value();

  // --- Objects and arrays, for readers that walk them by hand ------------------------------
  // Every begin_* that said true must be matched by its end_* or fail_in_*. More than 128 levels
  // open at once fail with "recursion limit exceeded".
  // Opens an object: true when the next value is an object (its brace consumed); false when it
  // is not, leaving it in place. EOF fails with "EOF while parsing a value".
  Expected<bool> begin_object();
  // The next member's key, or nullopt at the closing brace (left in place for end_object).
  Expected<std::optional<std::string>> next_key();
  // The colon between a key and its value.
  Expected<void> object_colon();
  // Consumes the closing brace.
  Expected<void> end_object();
  Expected<bool> begin_array();
  // True when another element follows (its comma consumed); false at the closing bracket.
  Expected<bool> next_element();
  // Consumes the closing bracket; "trailing characters" when more elements follow.
  Expected<void> end_array();
  // Closes the object or array after a failure inside it, as far as the text allows, and gives
  // `e` the resulting position when it has none yet. Use it for every error that leaves a
  // hand-walked object or array.
  Error fail_in_object(Error e);
  Error fail_in_array(Error e);

  // Fails with "invalid type: {found}, expected {expected}" for the value that stands next,
  // having read past it when it is a scalar.
  Error invalid_type_here(std::string_view expected);
  // After the top-level value: only white space may follow ("trailing characters").
  Expected<void> finish();

  // --- Positions ------------------------------------------------------------------------------
  // Gives `e` the current position when it has none.
  Error fix_position(Error e) const;
  // An error at the current position (after the last consumed byte).
  Error error_here(std::string message) const;
  // An error at the next byte.
  Error error_at_peek(std::string message) const;
  std::size_t offset() const { return pos_; }

  // While set, found values are named without their content in type and value errors (used
  // for fields that hold secrets).
  bool redacting() const { return redact_ > 0; }
  struct RedactScope {
    explicit RedactScope(Reader& r, bool on = true) : r_(r), on_(on) { r_.redact_ += on_; }
    ~RedactScope() { r_.redact_ -= on_; }
    RedactScope(const RedactScope&) = delete;
    RedactScope& operator=(const RedactScope&) = delete;

   private:
    Reader& r_;
    int on_;
  };

 private:
  std::optional<unsigned char> peek_ws();
  std::optional<unsigned char> peek() const {
    return pos_ < text_.size() ? std::optional<unsigned char>(text_[pos_]) : std::nullopt;
  }
  Expected<void> parse_ident(std::string_view rest);
  Expected<Number> parse_number_after_sign(bool positive);
  Expected<void> parse_string_body(std::string* out);  // after the opening quote
  Expected<void> parse_escape(std::string* out);
  Expected<std::uint16_t> decode_hex_escape();
  // Steps to the next item of the innermost open object or array, past the comma that
  // separates it from the one before: its first character, or nullopt at the `close` bracket.
  Expected<std::optional<unsigned char>> next_item(char close, std::string_view comma_or_end,
                                                   std::string_view eof);
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;

  Expected<void> open();  // recursion guard, then consume the bracket
  void close() { --depth_; }

  static constexpr int kMaxDepth = 128;
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;  // open objects and arrays of the hand walk
  int redact_ = 0;
  std::bitset<kMaxDepth + 1> first_;  // per open level: no member or element read yet
};

// --- Typed reading -----------------------------------------------------------------------

// How a field is taken when the object leaves it out, or the array ends before it.
enum class Presence : std::uint8_t {
  Required,   // missing field in an object, invalid length in an array
  Optional,   // default (no value) in an object; invalid length in an array
  Defaulted,  // default in both forms
};

template <typename T>
struct Decode;  // Decode<T>::read(Reader&) -> Expected<T>

template <typename T>
concept Decodable = requires(Reader& r) {
  { Decode<T>::read(r) } -> std::same_as<Expected<T>>;
};

template <typename T>
concept JsonRecord = requires(Reader& r) {
  { T::read_json(r) } -> std::same_as<Expected<T>>;
};

// One field of a record: its name (the text of duplicate and missing refusals), its presence
// rule, and the function that reads its value into the record.
template <typename T>
struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
  Expected<void> (*read)(Reader&, T&) = nullptr;
  bool secret = false;  // found values are redacted in this field's refusals
};

template <typename T, std::size_t N>
struct RecordSpec {
  std::string_view expecting;  // "struct X": the record in invalid-type texts
  std::array<FieldSpec<T>, N> fields;
  // Maps a decoded key to a field index, or N to skip the member. Null: exact field names.
  std::size_t (*match_key)(std::string_view key) = nullptr;
  bool secret = false;  // found values are redacted in every refusal inside the record
};

// "struct X with N elements" ("with 1 element").
std::string array_expecting(std::string_view expecting, std::size_t n);

namespace detail {
// The object/array walk behind read_record, typed only through the callbacks.
struct RecordWalk {
  std::string_view expecting;
  std::size_t n;
  const void* spec;
  std::size_t (*match)(const void* spec, std::string_view key);  // field index, or n to skip
  std::string_view (*name)(const void* spec, std::size_t i);
  Presence (*presence)(const void* spec, std::size_t i);
  bool (*secret)(const void* spec, std::size_t i);
  Expected<void> (*read_field)(const void* spec, std::size_t i, Reader& r, void* out);
  bool record_secret;
};
Expected<void> walk_record(Reader& r, const RecordWalk& w, void* out);

template <auto M>
struct member_of;
template <typename C, typename V, V C::*M>
struct member_of<M> {
  using Class = C;
  using Value = V;
};
}  // namespace detail

// Reads a record in object form or array form by its field table.
template <typename T, std::size_t N>
Expected<T> read_record(Reader& r, const RecordSpec<T, N>& spec) {
  using S = RecordSpec<T, N>;
  static constexpr auto self = [](const void* s) -> const S& { return *static_cast<const S*>(s); };
  const detail::RecordWalk w{
      spec.expecting,
      N,
      &spec,
      [](const void* s, std::string_view key) -> std::size_t {
        const S& sp = self(s);
        if (sp.match_key) return sp.match_key(key);
        for (std::size_t i = 0; i < N; ++i)
          if (sp.fields[i].name == key) return i;
        return N;
      },
      [](const void* s, std::size_t i) { return self(s).fields[i].name; },
      [](const void* s, std::size_t i) { return self(s).fields[i].presence; },
      [](const void* s, std::size_t i) { return self(s).fields[i].secret; },
      [](const void* s, std::size_t i, Reader& rd, void* out) {
        return self(s).fields[i].read(rd, *static_cast<T*>(out));
      },
      spec.secret};
  T out{};
  auto res = detail::walk_record(r, w, &out);
  if (!res) return std::unexpected(std::move(res).error());
  return out;
}

// A field read by Decode<member type>.
template <auto M>
constexpr FieldSpec<typename detail::member_of<M>::Class> field(std::string_view name,
                                                                Presence presence,
                                                                bool secret = false) {
  using C = typename detail::member_of<M>::Class;
  using V = typename detail::member_of<M>::Value;
  return {name, presence,
          [](Reader& r, C& c) -> Expected<void> {
            auto v = Decode<V>::read(r);
            if (!v) return std::unexpected(std::move(v).error());
            c.*M = std::move(*v);
            return {};
          },
          secret};
}

// A field read by a reader function of its own: Expected<V> fn(Reader&).
template <auto M, auto Fn>
constexpr FieldSpec<typename detail::member_of<M>::Class> field_with(std::string_view name,
                                                                     Presence presence,
                                                                     bool secret = false) {
  using C = typename detail::member_of<M>::Class;
  return {name, presence,
          [](Reader& r, C& c) -> Expected<void> {
            auto v = Fn(r);
            if (!v) return std::unexpected(std::move(v).error());
            c.*M = std::move(*v);
            return {};
          },
          secret};
}

// Reads exactly one value from `text` (white space around it allowed, "trailing characters"
// after it refused).
template <typename T, std::size_t N>
Expected<T> from_str(std::string_view text, const RecordSpec<T, N>& spec) {
  Reader r(text);
  auto v = read_record(r, spec);
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end).error());
  return v;
}
template <Decodable T>
Expected<T> from_str(std::string_view text) {
  Reader r(text);
  auto v = Decode<T>::read(r);
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end).error());
  return v;
}

// --- Decode for the value types --------------------------------------------------------------

template <>
struct Decode<std::string> {
  static Expected<std::string> read(Reader& r) { return r.read_string(); }
};
template <>
struct Decode<SecretString> {
  static Expected<SecretString> read(Reader& r) { return r.read_secret_string(); }
};
template <>
struct Decode<bool> {
  static Expected<bool> read(Reader& r) { return r.read_bool(); }
};
template <Integer T>
struct Decode<T> {
  static Expected<T> read(Reader& r) { return r.template read_integer<T>(); }
};
template <>
struct Decode<double> {
  static Expected<double> read(Reader& r) { return r.read_f64(); }
};
template <>
struct Decode<float> {
  static Expected<float> read(Reader& r) { return r.read_f32(); }
};
// Any one value; arrays and objects keep only their kind.
template <>
struct Decode<Found> {
  static Expected<Found> read(Reader& r) { return r.read_found(); }
};
template <typename T>
struct Decode<std::optional<T>> {
  static Expected<std::optional<T>> read(Reader& r) {
    auto null = r.read_null();
    if (!null) return std::unexpected(std::move(null).error());
    if (*null) return std::optional<T>{};
    auto v = Decode<T>::read(r);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<T>{std::move(*v)};
  }
};
template <JsonRecord T>
struct Decode<T> {
  static Expected<T> read(Reader& r) { return T::read_json(r); }
};

// Reads one object member by member: `on_member(key)` (key a std::string& it may move from)
// reads the member's value and returns Expected<void>. A value that is not an object fails with
// "invalid type: ..., expected {expecting}"; a failure inside the object closes it as far as
// the text allows (fail_in_object).
template <typename OnMember>
Expected<void> read_object(Reader& r, std::string_view expecting, OnMember&& on_member) {
  auto open = r.begin_object();
  if (!open) return std::unexpected(std::move(open).error());
  if (!*open) return std::unexpected(r.invalid_type_here(expecting));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(r.fail_in_object(std::move(key).error()));
    if (!*key) break;
    if (auto c = r.object_colon(); !c) {
      return std::unexpected(r.fail_in_object(std::move(c).error()));
    }
    if (auto v = on_member(**key); !v) {
      return std::unexpected(r.fail_in_object(std::move(v).error()));
    }
  }
  return r.end_object();
}

namespace detail {
template <typename MapT>
Expected<MapT> read_string_map(Reader& r) {
  using V = typename MapT::mapped_type;
  MapT out;
  auto done = read_object(r, "a map", [&](std::string& key) -> Expected<void> {
    auto v = Decode<V>::read(r);
    if (!v) return std::unexpected(std::move(v).error());
    // A name given twice keeps its later value.
    out.insert_or_assign(std::move(key), std::move(*v));
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  return out;
}
}  // namespace detail

template <typename V, typename Cmp, typename A>
struct Decode<std::map<std::string, V, Cmp, A>> {
  static Expected<std::map<std::string, V, Cmp, A>> read(Reader& r) {
    return detail::read_string_map<std::map<std::string, V, Cmp, A>>(r);
  }
};
template <typename V, typename H, typename E, typename A>
struct Decode<std::unordered_map<std::string, V, H, E, A>> {
  static Expected<std::unordered_map<std::string, V, H, E, A>> read(Reader& r) {
    return detail::read_string_map<std::unordered_map<std::string, V, H, E, A>>(r);
  }
};

// --- Integer reading -----------------------------------------------------------------------

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

template <Integer T>
Expected<T> Reader::read_integer() {
  static_assert(sizeof(T) <= 8);
  constexpr std::string_view name = integer_name<T>();
  auto n = read_number(name);
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->kind) {
    case Number::Kind::U64:
      if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(n->u);
      break;
    case Number::Kind::I64:
      if constexpr (std::is_signed_v<T>) {
        if (n->i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            n->i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(n->i);
      }
      break;
    case Number::Kind::F64:
      return std::unexpected(fix_position(Error::invalid_type(n->describe(redacting()), name)));
  }
  return std::unexpected(fix_position(Error::invalid_value(n->describe(redacting()), name)));
}

}  // namespace nv::json
