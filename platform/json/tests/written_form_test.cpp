#include <cv/json/json.hpp>
#include <cv/json/written_form.hpp>
#include <gtest/gtest.h>

#include <string>

namespace cv::json {
namespace {

bool whole_value(std::string_view text) {
  WrittenForm f(text);
  return f.value() && f.at_end();
}

// The scan must agree with the reader and the writer: text is taken exactly when reading it and
// writing it again gives the same bytes. Each row says which way it should go, so that a scan
// that refuses everything (or takes everything) fails too.
TEST(WrittenForm, TakesExactlyWhatTheWriterGivesBack) {
  const std::pair<std::string, bool> cases[] = {
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-1", true},
      {"18446744073709551615", true},   // u64 max
      {"18446744073709551616", false},  // read as a double
      {"-9223372036854775808", true},
      {"-9223372036854775809", false},
      {"-0", false},  // a double, written "-0.0"
      {"-0.0", true},
      {"01", false},
      {"1.0", true},
      {"1.50", false},
      {"1e20", true},
      {"1E20", false},
      {"1e+20", false},
      {"100000.0", true},
      {"1e5", false},
      {"1.5e-7", true},
      {"1e400", false},
      {"[]", true},
      {"{}", true},
      {"[1,2]", true},
      {"[1, 2]", false},
      {" 1", false},
      {"[1,]", false},
      {R"({"a":1,"b":2})", true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"c":2},"b":[{"x":1,"y":2}]})", true},
      {R"({"a":{"c":1,"b":2}})", false},
      {R"({"B":1,"a":1})", true},      // byte order: upper case first
      {R"({"a":1,"é":1})", true},      // UTF-8 bytes after ASCII
      {R"({"\"":1,"!":1})", false},    // names compare unescaped: '!' < '"'
      {R"({"!":1,"\"":1})", true},
      {R"({"\n":1,"\u001f":1})", true},
      {R"({"\u001f":1,"\n":1})", false},
      {R"({"\n":1," ":1})", true},
      {R"("a\"b\\c\n\t\r\b\f")", true},
      {R"("\u0001\u001f")", true},
      {R"("\u001F")", false},
      {R"("\u000a")", false},  // \n has a short form
      {R"("\/")", false},
      {R"("\u00e9")", false},
      {"\"\x7f\"", true},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", true},
      {"\"\xC3\"", false},
      {"\"\xED\xA0\x80\"", false},  // an encoded surrogate
      {"\"a\nb\"", false},          // a raw control character
      {R"("abc)", false},
      {"nul", false},
      {"[null]x", false},
  };
  for (const auto& [text, taken] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(whole_value(text), taken);
    auto read = parse(text);
    EXPECT_EQ(read && dump(*read) == text, taken);
  }
}

TEST(WrittenForm, ShapesAskedFor) {
  struct Case {
    std::string text;
    bool strings_object;
    bool objects_array;
  };
  const Case cases[] = {
      {R"({"A":"1","B":"x"})", true, false},
      {R"({"A":1})", false, false},
      {R"({"A":null})", false, false},
      {"{}", true, false},
      {"[]", false, true},
      {R"([{},{"a":[1]}])", false, true},
      {R"([{},1])", false, false},
      {R"(["a"])", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WrittenForm o(c.text);
    EXPECT_EQ(o.object(true) && o.at_end(), c.strings_object);
    WrittenForm a(c.text);
    EXPECT_EQ(a.array_of_objects() && a.at_end(), c.objects_array);
  }
}

// Deeper than the scan goes is left to the reader.
TEST(WrittenForm, DeepNestingIsRefused) {
  const std::string deep = std::string(120, '[') + std::string(120, ']');
  EXPECT_FALSE(whole_value(deep));
  const std::string shallow = std::string(50, '[') + std::string(50, ']');
  EXPECT_TRUE(whole_value(shallow));
}

TEST(WrittenForm, PiecesAreTheWritersOwn) {
  for (const std::string s : {"", "plain", "q\"b\\", "\x01\x1f\n", "caf\xC3\xA9", "bad\xFF"}) {
    std::string out = "x";
    append_string(out, s);
    EXPECT_EQ(out, std::string("x").append(dump(Value(s))));
  }
  std::string n;
  append_number(n, 1734400000000.0);
  append_number(n, 1.0 / 0.0);
  EXPECT_EQ(n, "1734400000000.0null");
}

}  // namespace
}  // namespace cv::json
