/*
 * Tests for the strict reader and the JSON writer. A five-field Point record, read through kPoint,
 * covers each presence rule, a redacted field and a field with its own reader, in both object and
 * array form. Most reader tests compare the whole refusal text, with its position, against a table
 * of inputs. Further tests cover integer widths and floats, string maps, skipping deep nesting and
 * the depth limit of a hand walk. The writer tests check compact output, null for empty optionals,
 * and that the writer stops at the first text that is not UTF-8.
 */
#include "util/json/strict_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/json/json_writer.h"

namespace nv::json {
namespace {

// Fields in table order form the array layout [x, label, tag, secret, checked]. Each one exercises
// a different rule: required, optional, defaulted, redacted, or read by its own function.
struct Point {
  std::int64_t x = 0;
  std::optional<std::string> label;
  // The initializer is what a Defaulted field keeps when it is left out. read_record starts from a
  // value-initialized Point and sets only the fields that were read.
  std::string tag = "none";
  std::string secret;
  std::string checked;
};

// The refusal is made without a position. The record walk gives it one when the error leaves the
// record, so the tests see a column after the member rather than inside the string.
Expected<std::string> read_checked(Reader& r) {
  auto s = r.read_string();
  if (!s) return s;
  if (*s == "bad") return std::unexpected(Error::custom("refused"));
  return s;
}

// In array form an Optional field still counts toward the length. So "[1]" is refused at label,
// while "[7,null]" is accepted because only Defaulted fields follow.
const RecordSpec<Point, 5> kPoint{
    "struct Point",
    {field<&Point::x>("x", Presence::Required), field<&Point::label>("label", Presence::Optional),
     field<&Point::tag>("tag", Presence::Defaulted),
     field<&Point::secret>("secret", Presence::Defaulted, /*secret=*/true),
     field_with<&Point::checked, &read_checked>("checked", Presence::Defaulted)}};

// Turns success into "ok", so a case table can compare plain strings. A refusal becomes its
// positioned text.
std::string point_error(std::string_view text) {
  auto p = from_str(text, kPoint);
  if (p) return "ok";
  return p.error().to_string();
}

TEST(StrictJsonRecord, ReadsObjectAndArrayForms) {
  // "zz" matches no field, so the walk skips the whole value. That includes its nested array, its
  // object and its escape, and the members on either side are still read.
  auto p = from_str(R"( {"label":"a","zz":{"q":[1,{"r":null}],"s":"\u00e9"},"x":-3} )", kPoint);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->x, -3);
  EXPECT_EQ(p->label, "a");
  EXPECT_EQ(p->tag, "none");

  // null reads as an empty label. The three Defaulted fields after it may be absent, so the array
  // can end here.
  auto q = from_str(R"([7,null])", kPoint);
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(q->x, 7);
  EXPECT_FALSE(q->label);
  EXPECT_EQ(q->tag, "none");

  // All five elements are given, so each field takes its element in table order.
  auto full = from_str(R"([7,"l","t","s","c"])", kPoint);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->tag, "t");
  EXPECT_EQ(full->checked, "c");
}

TEST(StrictJsonRecord, RefusalsNameTheProblemAndWhereReadingStopped) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // The column counts bytes consumed on the line when reading stopped. In {"x":1,"x":2} that is
  // 10, just past the second key's closing quote. With a space before the colon it becomes 11, so
  // the space has been skipped when the duplicate is found. Missing fields are reported after the
  // closing brace; for {"label":null} that is column 14. Scalars of the wrong type are read past
  // first, so "null" reports column 4. Arrays and objects are not read past, so {"x":[1]} reports
  // column 5.
  const Case kCases[] = {
      {R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 10"},
      {R"({"x":1,"x" :2})", "duplicate field `x` at line 1 column 11"},
      {R"({"label":null,"label":"a","x":1})", "duplicate field `label` at line 1 column 21"},
      {R"({"label":null})", "missing field `x` at line 1 column 14"},
      {R"({})", "missing field `x` at line 1 column 2"},
      {R"({"X":1})", "missing field `x` at line 1 column 7"},
      {R"([1])", "invalid length 1, expected struct Point with 5 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Point with 5 elements at line 1 column 2"},
      {R"([1,null,"t","s","c","extra"])", "trailing characters at line 1 column 21"},
      {R"([1,null,])", "trailing comma at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct Point at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Point at line 1 column 4"},
      {R"(17)", "invalid type: integer `17`, expected struct Point at line 1 column 2"},
      {R"(  )", "EOF while parsing a value at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"x":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 8"},
      {R"({"x":"a\"b"})", "invalid type: string \"a\\\"b\", expected i64 at line 1 column 11"},
      {R"({"x":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"x":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 25"},
      {R"({"x":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 8"},
      {R"({"x":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 8"},
      {R"({"x":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 7"},
      {R"({"x":1e-999})", "invalid type: floating point `0.0`, expected i64 at line 1 column 11"},
      {R"({"x":true})", "invalid type: boolean `true`, expected i64 at line 1 column 9"},
      {R"({"x":[1]})", "invalid type: sequence, expected i64 at line 1 column 5"},
      {R"({"x":{}})", "invalid type: map, expected i64 at line 1 column 5"},
      {R"({"x":null})", "invalid type: null, expected i64 at line 1 column 9"},
      {R"({"x":1} x)", "trailing characters at line 1 column 9"},
      {R"({"x":1,})", "trailing comma at line 1 column 8"},
      {R"({"x" 1})", "expected `:` at line 1 column 6"},
      {R"({"x":1 "y":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,"x":1})", "key must be a string at line 1 column 2"},
      {R"({"x":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":1e999})", "number out of range at line 1 column 10"},
      {R"({"x":+1})", "expected value at line 1 column 6"},
      {R"({"label":"a\qb","x":1})", "invalid escape at line 1 column 13"},
      {"{\"label\":\"a\x01\",\"x\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"label":"\ud800","x":1})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"label":"\udc00","x":1})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"label":"\ud800\u0041","x":1})",
       "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"label":"\u12G4","x":1})", "invalid escape at line 1 column 16"},
      {R"({"label":"\u12)", "EOF while parsing a string at line 1 column 14"},
      {"{\"label\":\"\xff\",\"x\":1}", "invalid unicode code point at line 1 column 12"},
      {"{\"label\":\"\xc0\xaf\",\"x\":1}", "invalid unicode code point at line 1 column 13"},
      {R"({"label":"abc)", "EOF while parsing a string at line 1 column 13"},
      {R"({"zz":[1,2},"x":1})", "expected `,` or `]` at line 1 column 11"},
      {R"({"zz":{"a" 1},"x":1})", "expected `:` at line 1 column 12"},
      {R"({"zz":{1:1},"x":1})", "key must be a string at line 1 column 8"},
      {R"({"zz":[1,2)", "EOF while parsing a list at line 1 column 10"},
      {R"({"zz":nul,"x":1})", "expected ident at line 1 column 10"},
      {R"({"zz":"\x","x":1})", "invalid escape at line 1 column 9"},
      {R"({"zz":x,"x":1})", "expected value at line 1 column 7"},
      // Refusals of a field's own reader are placed after the member, at the closing brace
      // when it follows.
      {R"({"x":1,"checked":"bad"})", "refused at line 1 column 23"},
      {R"({"checked":"bad" ,"x":1})", "refused at line 1 column 17"},
      {R"([1,null,"t","s","bad"])", "refused at line 1 column 22"},
      {R"([1,null,"t","s","bad",2])", "refused at line 1 column 22"},
      // Values of secret fields are not repeated in refusals.
      {R"({"x":1,"secret":12345})",
       "invalid type: integer (value redacted), expected a string at line 1 column 21"},
      {"{\n  \"x\": 1,\n  \"x\": 2\n}", "duplicate field `x` at line 3 column 5"},
      {"{\n  \"x\": \"1\"\n}", "invalid type: string \"1\", expected i64 at line 2 column 10"},
  };
  // The body is printed with any mismatch, so a failing row can be found in the table.
  for (const auto& c : kCases) EXPECT_EQ(point_error(c.body), c.error) << c.body;
}

TEST(StrictJsonRecord, DecodesEscapesAndUnicode) {
  auto p = from_str(R"({"x":0,"label":"\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00é"})", kPoint);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(*p->label, "\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
}

// "ok:<value>" when `text` reads as the integer type T, else the text of the refusal.
template <typename T>
std::string read_integer(std::string_view text) {
  auto v = from_str<T>(text);
  // std::to_string promotes small integer types, so a uint8_t 255 prints as "ok:255" and not as a
  // character.
  return v ? "ok:" + std::to_string(*v) : v.error().to_string();
}

TEST(StrictJsonScalars, IntegerWidthsAndFloats) {
  struct Case {
    std::string_view body;
    std::string_view result;  // "ok:<value>" or the error text
  };
  // Each name holds a pointer to one instance of the helper, which keeps the checks below short.
  const auto u8 = read_integer<std::uint8_t>;
  const auto u16 = read_integer<std::uint16_t>;
  const auto u64 = read_integer<std::uint64_t>;
  const auto i32 = read_integer<std::int32_t>;
  const auto i64 = read_integer<std::int64_t>;
  EXPECT_EQ(u8("255"), "ok:255");
  EXPECT_EQ(u8("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  // -1 is parsed as I64. An unsigned target accepts no I64 at all, so this is an invalid value,
  // not an invalid type.
  EXPECT_EQ(u8("-1"), "invalid value: integer `-1`, expected u8 at line 1 column 2");
  EXPECT_EQ(u16("65535"), "ok:65535");
  EXPECT_EQ(u16("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(u64(" 18446744073709551615 "), "ok:18446744073709551615");
  EXPECT_EQ(u64("\"5\""), "invalid type: string \"5\", expected u64 at line 1 column 3");
  EXPECT_EQ(i32("-2147483648"), "ok:-2147483648");
  EXPECT_EQ(i32("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(i64("-9223372036854775808"), "ok:-9223372036854775808");
  // One below the i64 minimum no longer fits 64 bits, so it is parsed as F64. It shows rounded as
  // -9223372036854776000.0 and is refused as the wrong type.
  EXPECT_EQ(i64("-9223372036854775809"),
            "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 "
            "column 20");

  auto d = from_str<double>("2.5e-3");
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(*d, 0.0025);
  auto f = from_str<float>("7");
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(*f, 7.0f);
  // 1e300 is a valid f64, and narrowing it to float gives infinity rather than a refusal.
  auto big = from_str<float>("1e300");
  ASSERT_TRUE(big);
  EXPECT_TRUE(std::isinf(*big));
  EXPECT_EQ(from_str<float>("\"0.5\"").error().to_string(),
            "invalid type: string \"0.5\", expected f32 at line 1 column 5");
  // An integer is not a boolean. The column is 1 because the scalar was read past before the
  // refusal.
  EXPECT_EQ(from_str<bool>("1").error().to_string(),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(from_str<std::string>("false").error().to_string(),
            "invalid type: boolean `false`, expected a string at line 1 column 5");
  // finish() refuses the second string. Its column counts the first byte that is not white space
  // after the value.
  EXPECT_EQ(from_str<std::string>("\"a\" \"b\"").error().to_string(),
            "trailing characters at line 1 column 5");
  // Found keeps only the kind of an array and reads past its nested contents.
  EXPECT_EQ(from_str<Found>(R"( [1,{"a":[]}] )")->kind, Found::Kind::Seq);
  EXPECT_EQ(from_str<Found>("-12")->i, -12);
  EXPECT_EQ(from_str<Found>(R"("x\n")")->s, "x\n");
  EXPECT_EQ(*from_str<std::optional<std::string>>("null"), std::nullopt);
  EXPECT_EQ(*from_str<std::optional<std::string>>("\"v\""), "v");
}

TEST(StrictJsonScalars, ShortestDecimal) {
  // The text never uses exponent form, even for 1e21 or 1e-7, and keeps the sign of -0. Refusal
  // texts add ".0" to integral values, giving "1000.0" and "-0.0" in the table above.
  EXPECT_EQ(shortest_decimal(1.5), "1.5");
  EXPECT_EQ(shortest_decimal(100.0), "100");
  EXPECT_EQ(shortest_decimal(-0.0), "-0");
  EXPECT_EQ(shortest_decimal(0.0), "0");
  EXPECT_EQ(shortest_decimal(1.7e12), "1700000000000");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
  EXPECT_EQ(shortest_decimal(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(shortest_decimal(-123.456), "-123.456");
}

TEST(StrictJsonMaps, LaterNameWinsAndValuesAreTyped) {
  // The repeated name "a" keeps its later value "2". Unlike record fields, map keys raise no
  // duplicate refusal.
  auto m = from_str<std::map<std::string, std::string>>(R"({"a":"1","b":"x","a":"2"})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
  using Map = std::map<std::string, std::string>;
  EXPECT_TRUE(from_str<Map>(" {} ")->empty());
  EXPECT_EQ(from_str<Map>(R"({"a":1})").error().to_string(),
            "invalid type: integer `1`, expected a string at line 1 column 6");
  EXPECT_EQ(from_str<Map>("null").error().to_string(),
            "invalid type: null, expected a map at line 1 column 4");
  // begin_object leaves an array in place, and invalid_type_here reads past only scalars. So the
  // position stays at column 0.
  EXPECT_EQ(from_str<Map>("[]").error().to_string(),
            "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(from_str<Map>("").error().to_string(), "EOF while parsing a value at line 1 column 0");
}

TEST(StrictJsonSkip, DeepNestingNeitherCrashesNorRecurses) {
  // "zz" is skipped by skip_value, which does not recurse and has no depth limit. So 200000
  // brackets are read, and the 128-level limit does not apply.
  constexpr std::size_t kDepth = 200000;
  std::string deep =
      R"({"zz":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"x":1})";
  auto p = from_str(deep, kPoint);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->x, 1);

  std::string open = R"({"zz":)" + std::string(kDepth, '[');
  // With no closing brackets, the EOF is reported at the text's length.
  EXPECT_EQ(point_error(open),
            "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
  std::string objects;
  for (int i = 0; i < 1000; ++i) objects += R"({"k":)";
  // The column is 6 for the opening {"zz": plus the nested prefixes plus 1 for the final "1",
  // which is where the text ends.
  EXPECT_EQ(
      point_error(R"({"zz":)" + objects + "1"),
      "EOF while parsing an object at line 1 column " + std::to_string(6 + objects.size() + 1));
}

TEST(StrictJsonHandWalk, NestingIsLimited) {
  // A reader that walks nested arrays by hand: past 127 open levels it refuses.
  std::function<Expected<int>(Reader&)> depth = [&](Reader& r) -> Expected<int> {
    auto open = r.begin_array();
    if (!open) return std::unexpected(open.error());
    // A value that is not an array is left in place by begin_array and read as the innermost
    // integer, which counts as depth 0.
    if (!*open) {
      auto n = r.read_integer<int>();
      if (!n) return std::unexpected(n.error());
      return 0;
    }
    int deepest = 0;
    for (;;) {
      auto more = r.next_element();
      // Errors leave through fail_in_array so every level opened by begin_array is closed again.
      // Each begin that said true needs its end or fail_in.
      if (!more) return std::unexpected(r.fail_in_array(more.error()));
      if (!*more) break;
      auto d = depth(r);
      if (!d) return std::unexpected(r.fail_in_array(d.error()));
      // Each enclosing array adds one to the depth, so nested(127) yields 127.
      deepest = std::max(deepest, *d + 1);
    }
    if (auto e = r.end_array(); !e) return std::unexpected(e.error());
    return deepest;
  };
  auto nested = [](int n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
  {
    const std::string text = nested(127);
    Reader r(text);
    auto d = depth(r);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(*d, 127);
  }
  {
    // One level more than the case above is refused. The refusal carries the column of the 128th
    // opening bracket.
    const std::string text = nested(128);
    Reader r(text);
    auto d = depth(r);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), "recursion limit exceeded at line 1 column 128");
  }
}

TEST(StrictJsonError, CauseCarriesDisplayAndDebugTexts) {
  // The same duplicate as the first table case, checked here through its separate parts: message,
  // line and column.
  auto e = from_str(R"({"x":1,"x":2})", kPoint).error();
  EXPECT_EQ(e.message(), "duplicate field `x`");
  EXPECT_EQ(e.line(), 1u);
  EXPECT_EQ(e.column(), 10u);
  // The cause's message is to_string() and its debug text is debug(). A custom error without a
  // position prints the bare message.
  auto cause = e.into_cause();
  EXPECT_EQ(cause->message(), "duplicate field `x` at line 1 column 10");
  EXPECT_EQ(cause->debug(), R"(Error("duplicate field `x`", line: 1, column: 10))");
  EXPECT_EQ(Error::custom("plain").to_string(), "plain");
}

TEST(JsonWriter, CompactWithStandardEscapes) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.member("a", std::string_view("q\"\\/\n\x01\xc3\xa9"));
  w.key("b");
  w.begin_array();
  w.u64(18446744073709551615ull);
  w.i64(-5);
  w.null();
  w.boolean(false);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("c");
  // 2 to the power 100 is written out in full as an integer.
  w.u128(static_cast<unsigned __int128>(1) << 100);
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"a":"q\"\\/\n\u0001)"
      "\xc3\xa9"
      R"(","b":[18446744073709551615,-5,null,false,{},[]],"c":1267650600228229401496703205376})");
}

TEST(JsonWriter, OptionalMembersWriteNullWhenEmpty) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.member_or_null("s", std::optional<std::string>("x"));
  // An empty optional writes the member with null rather than leaving it out.
  w.member_or_null("n", std::optional<std::string>());
  w.member_or_null("i", std::optional<std::int64_t>(-7));
  w.member_or_null("j", std::optional<std::int64_t>());
  w.end_object();
  EXPECT_EQ(out, R"({"s":"x","n":null,"i":-7,"j":null})");
}

// A key or string that is not UTF-8 is refused rather than altered, and the writer stops there.
TEST(JsonWriter, RefusesTextThatIsNotUtf8AndStops) {
  struct Case {
    std::string name;
    std::string_view key;
    std::string_view value;
    std::string written;  // the output once the writer stopped
    std::string message;
  };
  // "written" shows what was emitted before the writer stopped. A bad value leaves its key and
  // colon in place; a bad key leaves only the comma. The message gives the byte index where the
  // bad sequence starts. The encoded surrogate ED B0 80 is refused from index 0.
  const Case kCases[] = {
      {"lone continuation byte", "b", "x\x80y", R"({"a":1,"b":)",
       "cannot write a string that is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 1"},
      {"key", "k\xff", "v", R"({"a":1,)",
       "cannot write a key that is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index "
       "1"},
      {"cut at the end", "b", "\xe2\x82", R"({"a":1,"b":)",
       "cannot write a string that is not valid UTF-8: incomplete utf-8 byte sequence from index "
       "0"},
      {"encoded surrogate", "b", "\xed\xb0\x80", R"({"a":1,"b":)",
       "cannot write a string that is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 0"},
  };
  for (const auto& c : kCases) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.member("a", std::uint64_t{1});
    w.member(c.key, c.value);
    EXPECT_FALSE(w.ok()) << c.name;
    // These calls come after the failure and must add nothing to the output.
    w.member("c", true);
    w.string("later");
    w.end_object();
    EXPECT_EQ(out, c.written) << c.name;
    // status() keeps the first failure as its error, and its text is the expected message.
    ASSERT_FALSE(w.status().has_value()) << c.name;
    EXPECT_EQ(w.status().error().to_string(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace nv::json
