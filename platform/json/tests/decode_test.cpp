/*
 * Checks typed decoding of JSON: which values a reader accepts, the exact wording of its errors,
 * and the line and column attached to them. Small readers defined here are run over JSON text,
 * where errors carry a position, and over values already parsed, where they do not. The tables
 * pair each input with its expected error, an empty string meaning that it reads. Further tests
 * cover repeated names, moving values out of a document, hiding strings in messages and describing
 * values.
 */
#include <cv/json/json.hpp>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace cv::json {
namespace {

// A reader shaped like the discovery result: a struct of four lists and an object, also
// accepted as an array of exactly five elements. Tools must carry a string "name".
struct Discovered {
  // Holds the length of each list rather than its contents, in the order of the first four names
  // in kFields.
  std::array<std::size_t, 4> lists{};
  std::size_t capabilities = 0;
};

// The order matters: the index of a name is also its position in the array form and the index
// read_member switches on, with 4 meaning capabilities.
constexpr std::array<std::string_view, 5> kFields = {"tools", "prompts", "resources", "resourceTemplates",
                                                    "capabilities"};

// A field lookup has three outcomes: an error for a repeated name, an empty optional for an absent
// one, or the node. The absent case becomes a "missing field" error through the object, which
// knows where it ends.
std::expected<void, DecodeError> read_tool(Node n) {
  auto obj = n.object("struct Tool");
  if (!obj) return std::unexpected(obj.error());
  auto name = obj->field("name");
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::unexpected(obj->missing("name"));
  if (auto s = (*name)->string(); !s) return std::unexpected(s.error());
  return {};
}

// Shared by the object and array forms, so both give the same errors for a wrong member. Just list
// 0, the tools, has its elements looked into; the other lists are merely counted.
std::expected<void, DecodeError> read_member(Node n, std::size_t i, Discovered& d) {
  if (i == 4) {
    auto caps = n.object("struct ServerCapabilities");
    if (!caps) return std::unexpected(caps.error());
    d.capabilities = caps->members().size();
    return {};
  }
  auto len = n.array();
  if (!len) return std::unexpected(len.error());
  d.lists[i] = *len;
  if (i == 0) {
    for (std::size_t k = 0; k < *len; ++k) {
      if (auto t = read_tool(n.element(k)); !t) return t;
    }
  }
  return {};
}

std::expected<Discovered, DecodeError> read_discovered(Node n) {
  Discovered d;
  if (n->is_array()) {
    constexpr std::string_view kTuple = "struct DiscoveredOnServer with 5 elements";
    for (std::size_t i = 0; i < 5; ++i) {
      // The description is passed along because an array that is too short is reported with it:
      // three elements give "invalid length 3, expected struct DiscoveredOnServer with 5
      // elements".
      auto e = n.tuple_element(i, kTuple);
      if (!e) return std::unexpected(e.error());
      if (auto r = read_member(*e, i, d); !r) return std::unexpected(r.error());
    }
    // Asked after all five elements were read, so a wrong element is reported ahead of a surplus
    // one.
    if (auto end = n.tuple_end(5); !end) return std::unexpected(end.error());
    return d;
  }
  auto obj = n.object("struct DiscoveredOnServer");
  if (!obj) return std::unexpected(obj.error());
  std::array<std::optional<Node>, 5> found;
  // Members that are present are read before absent ones are reported. {"tools":5} therefore fails
  // on the type of tools and not on the missing prompts.
  for (std::size_t i = 0; i < 5; ++i) {
    auto f = obj->field(kFields[i]);
    if (!f) return std::unexpected(f.error());
    found[i] = *f;
    if (found[i]) {
      if (auto r = read_member(*found[i], i, d); !r) return std::unexpected(r.error());
    }
  }
  for (std::size_t i = 0; i < 5; ++i) {
    // The first absent name in kFields order is the one reported.
    if (!found[i]) return std::unexpected(obj->missing(kFields[i]));
  }
  return d;
}

struct Case {
  std::string text;
  std::string from_text;   // error read from the text ("" = reads)
  std::string from_value;  // error read from the parsed value ("" = reads)
};

// Columns count from 1. A wrong scalar is reported at its last byte, a wrong container at the byte
// before its opening bracket, and a missing field at the closing brace. all_lists is 61 bytes
// long, so with both braces around it the closing one is column 63. A repeated field is reported
// at the byte before its colon: column 19 is the closing quote of the second name, and column 35
// in the spaced variant is the space after it.
TEST(Decode, StructErrorsFromTextAndFromValue) {
  const std::string all_lists = R"("tools":[],"prompts":[],"resources":[],"resourceTemplates":[])";
  const Case cases[] = {
      {"{" + all_lists + "}", "missing field `capabilities` at line 1 column 63", "missing field `capabilities`"},
      {"{\n  \"tools\": [],\n  \"prompts\": []\n}", "missing field `resources` at line 4 column 1",
       "missing field `resources`"},
      {R"({"tools":[],"tools":[]})", "duplicate field `tools` at line 1 column 19", "missing field `prompts`"},
      {R"({"tools": [] ,"prompts":[],"tools" :[]})", "duplicate field `tools` at line 1 column 35",
       "missing field `resources`"},
      {"null", "invalid type: null, expected struct DiscoveredOnServer at line 1 column 4",
       "invalid type: null, expected struct DiscoveredOnServer"},
      {R"("x")", R"(invalid type: string "x", expected struct DiscoveredOnServer at line 1 column 3)",
       R"(invalid type: string "x", expected struct DiscoveredOnServer)"},
      {" 5 ", "invalid type: integer `5`, expected struct DiscoveredOnServer at line 1 column 2",
       "invalid type: integer `5`, expected struct DiscoveredOnServer"},
      {"2.50", "invalid type: floating point `2.5`, expected struct DiscoveredOnServer at line 1 column 4",
       "invalid type: floating point `2.5`, expected struct DiscoveredOnServer"},
      {"true", "invalid type: boolean `true`, expected struct DiscoveredOnServer at line 1 column 4",
       "invalid type: boolean `true`, expected struct DiscoveredOnServer"},
      {"[[],[],[]]", "invalid length 3, expected struct DiscoveredOnServer with 5 elements at line 1 column 10",
       "invalid length 3, expected struct DiscoveredOnServer with 5 elements"},
      {"[[],[],[],[],{},[]]", "trailing characters at line 1 column 17",
       "invalid length 6, expected fewer elements in array"},
      {R"({"tools":5})", "invalid type: integer `5`, expected a sequence at line 1 column 10",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"tools":{}})", "invalid type: map, expected a sequence at line 1 column 9",
       "invalid type: map, expected a sequence"},
      {"{" + all_lists + R"(,"capabilities":"x"})",
       R"(invalid type: string "x", expected struct ServerCapabilities at line 1 column 81)",
       R"(invalid type: string "x", expected struct ServerCapabilities)"},
      {R"({"tools":[{"name":"a"},{"name":7}]})", "invalid type: integer `7`, expected a string at line 1 column 32",
       "invalid type: integer `7`, expected a string"},
      {R"({"tools":[{"name":"a"},{}]})", "missing field `name` at line 1 column 25", "missing field `name`"},
      {R"({"tools":[}})", "expected value at line 1 column 11", ""},
      {"{" + all_lists + R"(,"capabilities":{},"version":1})", "", ""},
      {"[[],[],[],[],{}]", "", ""},
  };
  // Each text is decoded directly and then through a parsed value. The two may disagree: a parsed
  // object has kept one of two repeated members, so where the text gives a duplicate error the
  // value goes on to report the next missing field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = decode_text(c.text, read_discovered);
    if (c.from_text.empty()) {
      EXPECT_TRUE(t.has_value()) << t.error();
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), c.from_text);
    }
    auto parsed = parse(c.text);
    // Malformed text yields no value to decode, so its from_value entry is not consulted.
    if (!parsed) continue;
    auto v = decode_value(*parsed, read_discovered);
    if (c.from_value.empty()) {
      EXPECT_TRUE(v.has_value()) << v.error();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), c.from_value);
    }
  }
}

// The prompt {} has no name and is still accepted, since names are demanded of tools alone. The
// unknown member "extra" is ignored, and capabilities counts the one member of its object.
TEST(Decode, ReadsValues) {
  auto d = decode_text(R"({"tools":[{"name":"a","x":1}],"prompts":[{}],"resources":[],"resourceTemplates":[],
                          "capabilities":{"tools":{}},"extra":[1,2]})",
                       read_discovered);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->lists, (std::array<std::size_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(d->capabilities, 1u);
}

// Unlike the struct reader, a map accepts a repeated name and keeps the last value. Each value
// must be a string, including one that replaces an earlier string: in {"A":"x","A":5} the error
// points at the 5, column 14. An array in place of the map is reported at column 0, the byte
// before its bracket.
TEST(Decode, StringMapOrNull) {
  struct MapCase {
    std::string text;
    std::string error;
    std::map<std::string, std::string> value;
  };
  const MapCase cases[] = {
      {R"({"A":"1","B":"x y"})", "", {{"A", "1"}, {"B", "x y"}}},
      {R"({"A":"1","A":"2"})", "", {{"A", "2"}}},
      {"{}", "", {}},
      {R"({"A":5})", "invalid type: integer `5`, expected a string at line 1 column 6", {}},
      {R"({"A":"x","A":5})", "invalid type: integer `5`, expected a string at line 1 column 14", {}},
      {R"({"A":null})", "invalid type: null, expected a string at line 1 column 9", {}},
      {R"({"A":["x"]})", "invalid type: sequence, expected a string at line 1 column 5", {}},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0", {}},
      {R"("x")", R"(invalid type: string "x", expected a map at line 1 column 3)", {}},
      {R"({"A":)", "EOF while parsing a value at line 1 column 5", {}},
      {"{} x", "trailing characters at line 1 column 4", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_string_map_or_null(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error();
      ASSERT_TRUE(m->has_value());
      EXPECT_EQ(**m, c.value);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), c.error);
    }
  }
  // Null is a successful read without a map, distinct from {}, which gives an empty one. The
  // surrounding whitespace is allowed.
  auto null = read_string_map_or_null(" null\n");
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE(null->has_value());
}

// Only the repeated members of the objects that remain in the value count: a replaced member's
// own repeats are gone with it (its memory may be reused by the object that replaces it).
TEST(Decode, DuplicatesOfReplacedMembersAreForgotten) {
  // Reads the string at a.x and passes on the first error. The inputs used with it must contain
  // both members, as the optionals are dereferenced without a test.
  auto read_x = [](Node n) -> std::expected<std::string, DecodeError> {
    auto obj = n.object("struct Outer");
    if (!obj) return std::unexpected(obj.error());
    auto a = obj->field("a");
    if (!a) return std::unexpected(a.error());
    auto inner = (**a).object("struct Inner");
    if (!inner) return std::unexpected(inner.error());
    auto x = inner->field("x");
    if (!x) return std::unexpected(x.error());
    return (**x).string();
  };
  // The first "a" repeats x, and is itself replaced by the second "a", whose x appears once.
  auto doc = Document::read(R"({"a":{"x":"1","x":"2"},"b":0,"a":{"x":"3"}})");
  ASSERT_TRUE(doc.has_value());
  auto outer = doc->root().object("struct Outer");
  ASSERT_TRUE(outer.has_value());
  // The outer object is still in the value, so its own repeat counts. The bare message has no
  // position; that is added when the document locates the error.
  EXPECT_EQ(outer->field("a").error().message, "duplicate field `a`");
  // Going through members() reaches the surviving value although field("a") refuses the repeated
  // name.
  auto inner = outer->member(outer->members().at("a")).object("struct Inner");
  ASSERT_TRUE(inner.has_value());
  auto x = inner->field("x");
  // An error here would mean that the repeat recorded for the replaced object had been carried
  // over to its successor.
  ASSERT_TRUE(x.has_value()) << x.error().message;
  EXPECT_EQ(*(**x).string(), "3");
  // The counterpart: when the object with the repeated x stays in the value, the repeat is
  // reported, at column 17, the closing quote of the second "x".
  auto nested = decode_text(R"({"a":{"x":"1","x":"2"}})", read_x);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "duplicate field `x` at line 1 column 17");
}

// Taking moves a value out of the document only when the reading allows it (text read with
// take_values); else it copies. Either way the kept values are the same, and an error found
// after earlier elements were taken still points at the right byte.
TEST(Decode, TakenValuesKeepLaterErrorsPositioned) {
  // Each element is checked before it is taken, because a taken element may leave null behind and
  // could no longer be read as a tool.
  auto keep_all = [](Node n) -> std::expected<std::vector<Value>, DecodeError> {
    auto size = n.array();
    if (!size) return std::unexpected(size.error());
    std::vector<Value> kept;
    for (std::size_t i = 0; i < *size; ++i) {
      if (auto r = read_tool(n.element(i)); !r) return std::unexpected(r.error());
      kept.push_back(n.element(i).take());
    }
    return kept;
  };
  const std::string good = R"([{"name":"a","x":[1,{"y":null}]},{"name":"b"}])";
  // The fault sits in the third element, on its own line, after two elements have been taken. The
  // first of those holds nested containers, so finding the position has to work even though that
  // part of the value may be gone. The 3 is the tenth byte of its line, counting the leading
  // space.
  const std::string bad = "[{\"name\":\"a\",\"x\":[1,{\"y\":2}]},\n {\"name\":\"b\"},\n {\"name\":3}]";
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take ? "taking" : "copying");
    DecodeOptions options;
    options.take_values = take;
    auto r = decode_text(bad, keep_all, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid type: integer `3`, expected a string at line 3 column 10");

    auto doc = Document::read(good, options);
    ASSERT_TRUE(doc.has_value());
    auto kept = keep_all(doc->root());
    ASSERT_TRUE(kept.has_value());
    // The kept values are compared with a fresh parse, since the document itself may have been
    // emptied by the taking.
    EXPECT_EQ(Value(*kept), parse(good).value());
    // Taken elements are gone from the document; copied ones stay.
    EXPECT_EQ(doc->value()[0].is_null(), take);
    EXPECT_EQ(doc->value()[1].is_null(), take);
  }
  // A value the caller owns is never moved from.
  const Value owned = parse(good).value();
  DecodeOptions taking;
  taking.take_values = true;
  // Asks for taking on a value passed in by the caller. The kept values must be complete and the
  // original must still equal a fresh parse.
  auto from_value = decode_value(owned, keep_all, taking);
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(Value(*from_value), owned);
  EXPECT_EQ(owned, parse(good).value());
}

TEST(Decode, Scalars) {
  struct ScalarCase {
    std::string json;
    std::string kind;
    std::string error;  // "" = reads
  };
  const ScalarCase cases[] = {
      {"18446744073709551615", "u64", ""},
      {"-1", "u64", "invalid value: integer `-1`, expected u64"},
      {"1.5", "u64", "invalid type: floating point `1.5`, expected u64"},
      {"1e3", "u64", "invalid type: floating point `1000.0`, expected u64"},
      {"\"7\"", "u64", "invalid type: string \"7\", expected u64"},
      {"-9223372036854775808", "i64", ""},
      {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {"7", "f64", ""},
      {"null", "f64", "invalid type: null, expected f64"},
      {"false", "bool", ""},
      {"0", "bool", "invalid type: integer `0`, expected a boolean"},
      {"\"a\\\"b\\n\\\\\\u0001\"", "bool", R"(invalid type: string "a\"b\n\\\u{1}", expected a boolean)"},
      {R"(["a","b"])", "list", ""},
      {R"(["a",1])", "list", "invalid type: integer `1`, expected a string"},
      {R"({"a":"b"})", "list", "invalid type: map, expected a sequence"},
      {"{}", "string", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json + " as " + c.kind);
    auto v = parse(c.json);
    // All the texts are valid JSON, so an error in the table can come from the accessor alone.
    ASSERT_TRUE(v.has_value());
    const Node n(*v);
    std::optional<DecodeError> err;
    if (c.kind == "u64") {
      if (auto r = n.u64(); !r) err = r.error();
    } else if (c.kind == "i64") {
      if (auto r = n.i64(); !r) err = r.error();
    } else if (c.kind == "f64") {
      if (auto r = n.f64(); !r) err = r.error();
    } else if (c.kind == "bool") {
      if (auto r = n.boolean(); !r) err = r.error();
    } else if (c.kind == "list") {
      if (auto r = n.string_list(); !r) err = r.error();
    } else {
      if (auto r = n.string(); !r) err = r.error();
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err.has_value()) << err->message;
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message, c.error);
      // A node built on a bare value has no text behind it, so its errors carry no position.
      EXPECT_FALSE(err->located);
    }
  }
}

// Type errors normally quote the offending string. With hide_strings the message names just the
// kind, from text and from a value alike, and the position is kept: column 8 is the closing quote.
TEST(Decode, HiddenStringsKeepSecretsOutOfMessages) {
  auto read_u64 = [](Node n) { return n.u64(); };
  const DecodeOptions hide{.hide_strings = true};
  auto t = decode_text(R"("s3cr3t")", read_u64, hide);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "invalid type: string, expected u64 at line 1 column 8");
  auto v = decode_value(Value("s3cr3t"), read_u64, hide);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "invalid type: string, expected u64");
}

TEST(Decode, OptionalMembersAndPositionParts) {
  auto doc = Document::read("{\n  \"a\": null,\n  \"b\": 3\n}");
  ASSERT_TRUE(doc.has_value());
  auto obj = doc->root().object("struct X");
  ASSERT_TRUE(obj.has_value());
  // optional treats a null member as absent, whereas field below returns a node for it. A reader
  // that must tell null from absent needs field.
  auto a = obj->optional("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->has_value());
  auto a_field = obj->field("a");
  ASSERT_TRUE(a_field.has_value() && a_field->has_value());
  auto b = obj->optional("b");
  ASSERT_TRUE(b.has_value() && b->has_value());
  auto s = (**b).string();
  ASSERT_FALSE(s);
  const ParseError p = doc->position(s.error());
  EXPECT_EQ(p.description, "invalid type: integer `3`, expected a string");
  EXPECT_EQ(p.line, 3u);
  EXPECT_EQ(p.column, 8u);
  // An error about a value that is not part of the document has no position.
  const Value other = 1;
  // The node is given the document's source but refers to a value outside it, so the lookup finds
  // nothing and the message is returned without a position.
  EXPECT_EQ(doc->locate(Node(other, doc->root().source()).invalid_type("a string")),
            "invalid type: integer `1`, expected a string");
}

// These are the phrases that follow "invalid type:" in the errors above. An integral double keeps
// its ".0", which sets it apart from an integer. In strings the tab is escaped while the accented
// letter stays as its raw UTF-8 bytes. Containers are named without their contents.
TEST(Decode, Describe) {
  EXPECT_EQ(describe(Value(nullptr)), "null");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(-5)), "integer `-5`");
  EXPECT_EQ(describe(Value(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe(Value("caf\xC3\xA9\t")), "string \"caf\xC3\xA9\\t\"");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
}

}  // namespace
}  // namespace cv::json
