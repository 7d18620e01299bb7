/*
 * Checks the text that dump and dump_pretty produce, first against fixed tables and then by
 * reading it back. The tables cover number notation, escapes, replaced bytes, key order and
 * indentation. The round trips use parse on a fixed document, and for generated ones pair each
 * side's writer with the other side's reader, so a fault shared by our own reader and writer still
 * shows. Generator supplies those documents from a seed, which makes each run the same.
 */
#include <cv/json/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace cv::json {
namespace {

TEST(Writer, Doubles) {
  // Whole doubles get `.0`, so they read back as doubles and not as integers. Plain notation runs
  // from 0.00001 up to 1e15 in these rows; 1e-6 and 1e16 already take an exponent. JSON has no
  // text for NaN or infinity, hence null.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1734400000000.0, "1734400000000.0"},
      {1765964700123.0, "1765964700123.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_double(d), text);
    EXPECT_EQ(dump(Value(d)), text);
    EXPECT_EQ(dump(Value::array({d})), "[" + text + "]");
  }
}

TEST(Writer, StringEscapes) {
  // The row with a zero byte passes its length, 4, because the literal would otherwise end at
  // once. A slash is written unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 (only from values built by hand) become U+FFFD instead of throwing.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"a long run of plain text, then a quote\" and more text after it", R"("a long run of plain text, then a quote\" and more text after it")"},
  };
  for (const auto& [s, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(dump(Value(s)), text);
    // Names go through the same escaping as values, so s is used as both.
    EXPECT_EQ(dump(Ordered::object({{s, s}})), "{" + text + ":" + text + "}");
  }
}

// Bad bytes in a string are replaced as the peer reader replaces them, one U+FFFD for each maximal part
// of a sequence that does not complete, so a text reads and writes back the same.
TEST(Writer, ReplacesBadSequencesAsThePeerReaderDoes) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\xE1\x80" "A", r + "A"},              // a three-byte start cut short
      {"\xF0\x90\x80" "A", r + "A"},          // a four-byte start cut short
      {"x\xF0\x90\x80", "x" + r},             // cut short by the end of the text
      {"\xE1\x80\xE1\x80", r + r},            // two of them in a row
      {"\xED\xA0\x80", r + r + r},            // an encoded surrogate: no part of it starts a sequence
      {"\xF4\x90\x80\x80", r + r + r + r},    // past U+10FFFF
      {"\xC0\xAF", r + r},                    // overlong
      {"\x80\xBF", r + r},                    // stray continuation bytes
  };
  for (const auto& [bytes, replaced] : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    // The bytes go between the quotes unescaped, which works because no row holds a quote, a
    // backslash or a control character.
    const auto read = parse_peer("\"" + bytes + "\"");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get<std::string>(), replaced);
    EXPECT_EQ(dump(Value(bytes)), "\"" + replaced + "\"");
  }
}

TEST(Writer, CompactInTheValuesKeyOrder) {
  // A brace list whose elements are all pairs led by a string becomes an object, any other an
  // array. Empty containers are therefore named outright.
  const Value sorted = {{"b", {1, -2, true, nullptr, "x"}}, {"a", Value::object()}, {"c", Value::array()}};
  EXPECT_EQ(dump(sorted), R"({"a":{},"b":[1,-2,true,null,"x"],"c":[]})");
  Ordered ordered;
  ordered["success"] = true;
  ordered["data"] = nullptr;
  ordered["error"] = {{"code", "X"}};
  EXPECT_EQ(dump(ordered), R"({"success":true,"data":null,"error":{"code":"X"}})");
  EXPECT_EQ(dump(Value(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  // The lowest 64-bit value is computed, since 9223372036854775808 does not fit a signed literal
  // before the minus applies.
  EXPECT_EQ(dump(Value(std::int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
}

TEST(Writer, Pretty) {
  const Value v = {{"mcpServers", {{"corvallen", {{"args", {"--client-id", "c1"}}, {"env", Value::object()}}}}},
                   {"autoApprove", Value::array()},
                   {"n", 1.0}};
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"autoApprove\": [],\n"
            "  \"mcpServers\": {\n"
            "    \"corvallen\": {\n"
            "      \"args\": [\n"
            "        \"--client-id\",\n"
            "        \"c1\"\n"
            "      ],\n"
            "      \"env\": {}\n"
            "    }\n"
            "  },\n"
            "  \"n\": 1.0\n"
            "}");
  EXPECT_EQ(dump_pretty(Value::object()), "{}");
  // An empty container stays on one line even inside a broken-up one.
  EXPECT_EQ(dump_pretty(Value::array({Value::array(), 2})), "[\n  [],\n  2\n]");
  EXPECT_EQ(dump_pretty(Value("s")), "\"s\"");
  Ordered o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(Writer, ReadsBackWhatItWrites) {
  const std::string text =
      R"({"a":[1,-1,2.5,1e-7,1.7976931348623157e308,"\u0000\"\\é😀",null,false,{"k":{}}],"b":"x"})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const std::string once = dump(*v);
  auto again = parse(once);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *v);
  // The text is compared too, because == counts 1 and 1.0 as equal and would miss a number that
  // changed its type.
  EXPECT_EQ(dump(*again), once);
  auto pretty = parse(dump_pretty(*v));
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(*pretty, *v);
}

}  // namespace
}  // namespace cv::json

namespace cv::json {
namespace {

// Deterministic random documents: strings mixing plain runs, escapes, control characters and
// multi-byte characters at every offset, numbers of all kinds, nesting. Our reader and writer
// must agree with nlohmann's in both directions.
class Generator {
 public:
  // seed must not be zero: the shifts and xors in next() would then return zero forever.
  explicit Generator(std::uint64_t seed) : state_(seed) {}

  Value value(int depth) {
    // Below depth 5 all eight cases are open; from there on only the six scalar ones, so
    // containers nest at most five deep and the recursion ends.
    switch (next() % (depth > 4 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return next() % 2 == 0;
      case 2: return static_cast<std::int64_t>(next());
      // The shift of 0 to 63 bits spreads the values over all magnitudes; unshifted ones would
      // nearly all be huge.
      case 3: return next() >> (next() % 64);
      case 4: {
        double d;
        const std::uint64_t bits = next();
        std::memcpy(&d, &bits, sizeof d);
        // Random bits can form NaN or infinity, which are written as null and would not compare
        // equal after reading.
        return std::isfinite(d) ? d : 0.5;
      }
      case 5: return text();
      case 6: {
        Value a = Value::array();
        for (std::uint64_t n = next() % 6; n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        // A repeated name overwrites the earlier entry, so the object may end up with fewer than n
        // members.
        for (std::uint64_t n = next() % 6; n > 0; --n) o[text()] = value(depth + 1);
        return o;
      }
    }
  }

 private:
  std::string text() {
    // Each piece is complete UTF-8, since nlohmann's dump() throws on invalid bytes by default.
    static const char* const pieces[] = {"a", "plain words ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/",
                                         "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F", "0123456789"};
    std::string s;
    for (std::uint64_t n = next() % 12; n > 0; --n) s += pieces[next() % std::size(pieces)];
    return s;
  }
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t state_;
};

TEST(Writer, AgreesWithNlohmannOnGeneratedDocuments) {
  Generator gen(0x9E3779B97F4A7C15ULL);
  for (int i = 0; i < 300; ++i) {
    const Value v = gen.value(0);
    const std::string theirs = v.dump();
    auto ours_read = parse(theirs);
    ASSERT_TRUE(ours_read.has_value()) << ours_read.error().to_string() << "\n" << theirs;
    // Nonnegative values from case 2 are stored signed but read back unsigned; == compares them by
    // value.
    ASSERT_EQ(*ours_read, v) << theirs;
    const std::string ours = dump(v);
    ASSERT_EQ(Value::parse(ours), v) << ours;
    ASSERT_EQ(Value::parse(dump_pretty(v)), v);
  }
}

}  // namespace
}  // namespace cv::json
