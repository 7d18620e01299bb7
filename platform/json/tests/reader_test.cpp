/*
 * Checks the JSON readers, chiefly with tables of input text. The strict pair, parse and
 * parse_ordered, must agree on the wording and place of each fault in the first table and differ
 * only in the key order they give. parse_peer must take lone surrogates, bad UTF-8 and numbers
 * beyond the range of a double, yet refuse broken syntax. Several tests compare what dump writes,
 * so the writer has a part in their results. BadText and nested serve both the strict and the peer
 * tests.
 */
#include <cv/json/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

namespace cv::json {
namespace {

// error is compared with the whole of to_string(), so wording, line and column are pinned
// together.
struct BadText {
  std::string text;
  std::string error;
};

// Every fault with the byte it is reported at. Line and column count the bytes of the
// line up to and including the one where reading stopped.
TEST(Reader, FaultTextsAndPositions) {
  const BadText cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"hello", "expected value at line 1 column 1"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark is not JSON
      // lists
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      // objects
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      // literals
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"nan", "expected ident at line 1 column 2"},
      {"trux", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      // strings
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      // a bad hex digit is reported at its own column, also when the digits end early
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"[\"\\u00\"]", "invalid escape at line 1 column 7"},
      {"\"\\uD800\\u00x0\"", "invalid escape at line 1 column 12"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      // bytes that are not UTF-8: reported once the string is complete
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ab\xC3\"]", "invalid unicode code point at line 1 column 6"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"\"\xFF\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // numbers
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1" + std::string(400, '0') + "]", "number out of range at line 1 column 402"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"1.5e3.0", "trailing characters at line 1 column 6"},
      // several lines: the column restarts after each line feed
      {"[\n  1,\n  2\n", "EOF while parsing a list at line 4 column 0"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[1]\n\n{", "trailing characters at line 3 column 1"},
      {" \t\r\n-", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\":\n  [1,\n   2 3]}", "expected `,` or `]` at line 3 column 6"},
  };
  for (const auto& c : cases) {
    // The trace names the row in a failure message. A failed ASSERT leaves the whole test, so the
    // rows after it do not run.
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    // dump(*v) is evaluated only when the assertion fails, which is when v does hold a value.
    ASSERT_FALSE(v.has_value()) << dump(*v);
    EXPECT_EQ(v.error().to_string(), c.error);
    auto o = parse_ordered(c.text);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().to_string(), c.error);
  }
}

TEST(Reader, ErrorParts) {
  auto v = parse("[\n x]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().description, "expected value");
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().column, 2u);
  // With line and column 0, no position is appended to the description.
  EXPECT_EQ((ParseError{"no position", 0, 0}.to_string()), "no position");
}

// `levels` nested containers: levels-1 times `open`, the empty innermost one, then the closers.
std::string nested(int levels, const std::string& open, const std::string& innermost, const std::string& close) {
  // levels includes the innermost pair, so both loops start at 1: nested(3, "[", "[]", "]") is
  // `[[[]]]`. With levels at 1 or less the result is just innermost.
  std::string s;
  for (int i = 1; i < levels; ++i) s += open;
  s += innermost;
  for (int i = 1; i < levels; ++i) s += close;
  return s;
}

TEST(Reader, AtMost127NestedLevels) {
  struct Shape {
    std::string open, innermost, close;
  };
  for (const auto& [open, innermost, close] : {Shape{"[", "[]", "]"}, Shape{"{\"a\":", "{}", "}"}}) {
    SCOPED_TRACE(open);
    const std::string ok = nested(127, open, innermost, close);
    EXPECT_TRUE(parse(ok).has_value());
    EXPECT_TRUE(parse_ordered(ok).has_value());
    const std::string deep = nested(128, open, innermost, close);
    auto v = parse(deep);
    ASSERT_FALSE(v);
    // Reported on the 128th opening bracket.
    const std::size_t col = 127 * open.size() + 1;
    // The 127 openers before it fill 127 * size bytes, so the column is 128 for `[` and 636 for
    // the five bytes of `{"a":`.
    EXPECT_EQ(v.error().to_string(), "recursion limit exceeded at line 1 column " + std::to_string(col));
  }
  // Depth is counted on the way back up too: many shallow siblings are fine.
  std::string wide = "[";
  // Each sibling reaches depth 101, counting the outer list. If closing a list did not lower the
  // depth, the second sibling would already pass 127.
  for (int i = 0; i < 1000; ++i) wide.append(i ? "," : "").append(nested(100, "[", "[]", "]"));
  wide += "]";
  EXPECT_TRUE(parse(wide).has_value());
  // Far deeper input fails without exhausting the stack.
  EXPECT_EQ(parse(std::string(100000, '[')).error().description, "recursion limit exceeded");
}

TEST(Reader, Numbers) {
  struct Case {
    std::string text;
    Value::value_t type;
    std::string written;
  };
  // Digits alone give an unsigned or, with a minus, a signed integer while they fit in 64 bits,
  // and a double beyond that: 18446744073709551616 is one past the largest unsigned value. `-0` is
  // a double because an integer cannot hold a negative zero. A fraction or exponent makes a double
  // even of `1e2`. Values too small for a double become zero and keep their sign, and a zero
  // mantissa stays zero under a huge exponent.
  const Case cases[] = {
      {"0", Value::value_t::number_unsigned, "0"},
      {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e19"},
      {"-1", Value::value_t::number_integer, "-1"},
      {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e18"},
      {"-0", Value::value_t::number_float, "-0.0"},
      {"1e2", Value::value_t::number_float, "100.0"},
      {"2.5", Value::value_t::number_float, "2.5"},
      {"-0.000001", Value::value_t::number_float, "-1e-6"},
      {"1E+2", Value::value_t::number_float, "100.0"},
      {"1e-400", Value::value_t::number_float, "0.0"},
      {"-1e-400", Value::value_t::number_float, "-0.0"},
      {"0e99999999999", Value::value_t::number_float, "0.0"},
      {"1e-99999999999", Value::value_t::number_float, "0.0"},
      {"1.7976931348623157e308", Value::value_t::number_float, "1.7976931348623157e308"},
      {"0.1", Value::value_t::number_float, "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    // The written text does not tell signed from unsigned integers, so the type is checked as
    // well.
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(dump(*v), c.written);
  }
}

TEST(Reader, StringsAndEscapes) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain text that is longer than one word")", "plain text that is longer than one word"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\"", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(v->get<std::string>(), c.value);
  }
}

// A peer's text is read as JavaScript's JSON.parse reads it: what would be lost under the strict
// reader becomes U+FFFD or infinity, and the value written back is valid JSON again.
TEST(PeerReader, KeepsWhatJavaScriptAccepts) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {R"("cut emoji \ud83d")", "\"cut emoji " + r + "\""},
      {R"("\udc00x")", "\"" + r + "x\""},
      {R"("\ud83d\ud83d\ude00")", "\"" + r + "\xF0\x9F\x98\x80\""},
      {R"("\ud83d\n")", "\"" + r + "\\n\""},
      {R"("\ud83d\u0041")", "\"" + r + "A\""},
      {R"("\ud83dx")", "\"" + r + "x\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"({"\ud800":1})", "{\"" + r + "\":1}"},
      {"\"a\xFF" "b\"", "\"a" + r + "b\""},
      {"\"\xED\xA0\x80\"", "\"" + r + r + r + "\""},
      {"\"ab\xC3\"", "\"ab" + r + "\""},
      // One U+FFFD for each maximal part of a sequence that does not complete, as TextDecoder gives.
      {"\"\xE2\x82\"", "\"" + r + "\""},
      {"\"\xF0\x9F\x98\"", "\"" + r + "\""},
      {"\"\xE2\x82" "A\"", "\"" + r + "A\""},
      {"\"\xF0\x9F\x98\xE2\x82\xAC\"", "\"" + r + "\xE2\x82\xAC\""},
      {"\"\xE2\x82\xF0\x9F\x98\x80\"", "\"" + r + "\xF0\x9F\x98\x80\""},
      {"\"\xF4\x8F\xBF\"", "\"" + r + "\""},
      {"\"\xC0\x80\"", "\"" + r + r + "\""},
      {"\"\xE0\x80\x80\"", "\"" + r + r + r + "\""},
      {"\"\xF0\x80\x80\"", "\"" + r + r + r + "\""},
      {"\"\xF4\x90\x80\x80\"", "\"" + r + r + r + r + "\""},
      {"\"\xF5\x80\"", "\"" + r + r + "\""},
      {"\"\x80\xBF\"", "\"" + r + r + "\""},
      {"\"\xE2\x82\\n\"", "\"" + r + "\\n\""},
      {"1e400", "null"},
      {"[-1e400]", "[null]"},
      {"1e99999999999", "null"},
      {"1e-400", "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_peer(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(dump(*v), c.written);
    // parse is the strict reader, so this fails if a lone surrogate, a bad byte or an infinity
    // gets through to the written text.
    EXPECT_TRUE(parse(dump(*v)).has_value());
  }
}

TEST(PeerReader, FaultsStayFaults) {
  const BadText cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"\\uD800\\u00x0\"", "invalid escape at line 1 column 12"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"{\"id\":1,\"result\":tru}", "expected ident at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_peer(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), c.error);
  }
}

TEST(PeerReader, NestsToItsLimitAndNoFurther) {
  // The first element names its type in full because the list's element type is deduced from it; a
  // bare brace list has none to give.
  for (const auto& [open, innermost, close] :
       {std::tuple<std::string, std::string, std::string>{"[", "[]", "]"}, {"{\"a\":", "{}", "}"}}) {
    SCOPED_TRACE(open);
    auto v = parse_peer(nested(kPeerDepth, open, innermost, close));
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    // What the gateway does with an answer: copy, compare and write it.
    const Value copy = *v;
    EXPECT_EQ(copy, *v);
    // The input has no spaces, so compact output must have the same length.
    EXPECT_EQ(dump(copy).size(), nested(kPeerDepth, open, innermost, close).size());
    EXPECT_EQ(parse_peer(nested(kPeerDepth + 1, open, innermost, close)).error().description,
              "recursion limit exceeded");
  }
  EXPECT_EQ(parse_peer(std::string(1000000, '[')).error().description, "recursion limit exceeded");
}

TEST(Reader, DocumentsAndKeyOrder) {
  // The keys come as b, a, c, so sorted order and text order differ. Spaces, a tab and line ends
  // stand around the tokens and must leave no trace in the output.
  const std::string text = " {\"b\" : [1, true, null, {\"x\":\"y\"}],\n\t\"a\":{}, \"c\":-2.5 }\r\n";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(dump(*v), R"({"a":{},"b":[1,true,null,{"x":"y"}],"c":-2.5})");
  auto o = parse_ordered(text);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(dump(*o), R"({"b":[1,true,null,{"x":"y"}],"a":{},"c":-2.5})");
}

// The later value replaces the earlier one whole. In the ordered result, a keeps the place of its
// first appearance, ahead of b, and does not move to the end.
TEST(Reader, DuplicateKeysLastWins) {
  auto v = parse(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump(*v), R"({"a":{"c":3},"b":2})");
  auto o = parse_ordered(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(dump(*o), R"({"a":{"c":3},"b":2})");
}

}  // namespace
}  // namespace cv::json
