/*
 * Checks how the schema item types read JSON and write it back, down to the exact error wording.
 * The table tests hand an already parsed value to from_json, whose errors carry no position;
 * another test decodes straight from text, where line and column are appended. The remaining tests
 * pin what survives a round trip and that a copied item can be renamed alone. No state is shared
 * between tests.
 */
#include "cv/mcp/schema.hpp"

#include <gtest/gtest.h>

namespace cv::mcp {
namespace {

json::Value J(const char* text) { return json::Value::parse(text); }

struct ReadCase {
  const char* what;
  const char* input;
  const char* error;  // nullptr: reads
};

// T needs a static from_json whose result offers has_value and error. A failed ASSERT returns from
// this function only: the later rows of that table are skipped, but the calling test goes on to
// its next run.
template <class T>
void run(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    // All rows fail at the same source lines, so the label is what tells them apart in the output.
    SCOPED_TRACE(c.what);
    auto r = T::from_json(J(c.input));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
    }
  }
}

TEST(McpSchema, ToolReaderChecksRequiredAndKnownMembers) {
  // Two rows fix the order of checks. `{}` lacks both required members and reports `name`.
  // `{"description":true}` lacks them too, yet reports the wrong type, so a missing member must be
  // reported only after the present ones have been read.
  run<Tool>({
      {"minimal", R"({"name":"echo","inputSchema":{"type":"object"}})", nullptr},
      {"not an object", R"([1])", "invalid type: sequence, expected struct Tool"},
      {"null", "null", "invalid type: null, expected struct Tool"},
      {"no name", R"({"inputSchema":{}})", "missing field `name`"},
      {"name before inputSchema", R"({})", "missing field `name`"},
      {"no inputSchema", R"({"name":"x"})", "missing field `inputSchema`"},
      {"name a number", R"({"name":5,"inputSchema":{}})", "invalid type: integer `5`, expected a string"},
      {"inputSchema not a map", R"({"name":"x","inputSchema":"s"})", "invalid type: string \"s\", expected a map"},
      {"description a float", R"({"name":"x","inputSchema":{},"description":2.5})",
       "invalid type: floating point `2.5`, expected a string"},
      {"annotations hint not bool", R"({"name":"x","inputSchema":{},"annotations":{"readOnlyHint":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {"icon without src", R"({"name":"x","inputSchema":{},"icons":[{"mimeType":"image/png"}]})",
       "missing field `src`"},
      {"type error wins over missing field", R"({"description":true})",
       "invalid type: boolean `true`, expected a string"},
  });
}

TEST(McpSchema, OtherItemReaders) {
  // An argument without a name gives the same text as a prompt without one: the message does not
  // say at which level the field is missing.
  run<Prompt>({
      {"minimal", R"({"name":"p"})", nullptr},
      {"no name", R"({"description":"d"})", "missing field `name`"},
      {"arguments not a list", R"({"name":"p","arguments":{}})", "invalid type: map, expected a sequence"},
      {"argument without name", R"({"name":"p","arguments":[{"required":true}]})", "missing field `name`"},
      {"argument required not bool", R"({"name":"p","arguments":[{"name":"a","required":1}]})",
       "invalid type: integer `1`, expected a boolean"},
  });
  // For `size`, -1 is an integer out of range and so an invalid value, while 1.5 is already the
  // wrong type.
  run<Resource>({
      {"minimal", R"({"uri":"file:///a","name":"a"})", nullptr},
      {"no uri", R"({"name":"a"})", "missing field `uri`"},
      {"no name", R"({"uri":"u"})", "missing field `name`"},
      {"negative size", R"({"uri":"u","name":"a","size":-1})", "invalid value: integer `-1`, expected u64"},
      {"size a float", R"({"uri":"u","name":"a","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"priority a string", R"({"uri":"u","name":"a","annotations":{"priority":"high"}})",
       "invalid type: string \"high\", expected f64"},
  });
  // A plain `uri` does not stand in for `uriTemplate`.
  run<ResourceTemplate>({
      {"minimal", R"({"uriTemplate":"file:///{p}","name":"t"})", nullptr},
      {"no uriTemplate", R"({"name":"t","uri":"x"})", "missing field `uriTemplate`"},
      {"mimeType not text", R"({"uriTemplate":"u","name":"t","mimeType":[]})",
       "invalid type: sequence, expected a string"},
  });
  run<ServerCapabilities>({
      {"empty", "{}", nullptr},
      {"full", R"({"tools":{"listChanged":true},"prompts":{},"resources":{"subscribe":false},"logging":{}})", nullptr},
      {"not an object", "true", "invalid type: boolean `true`, expected struct ServerCapabilities"},
      {"tools not an object", R"({"tools":1})", "invalid type: integer `1`, expected struct ToolsCapability"},
      {"listChanged not bool", R"({"prompts":{"listChanged":"y"}})", "invalid type: string \"y\", expected a boolean"},
  });
}

TEST(McpSchema, ReadFromTextIsPositioned) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"a","name":"b","inputSchema":{}})", "duplicate field `name` at line 1 column "},
      {"{\"name\":\"a\",\n\"inputSchema\":7}", "invalid type: integer `7`, expected a map at line 2 column "},
      {R"({"name":"a"})", "missing field `inputSchema` at line 1 column "},
  };
  for (const auto& [text, prefix] : cases) {
    auto r = json::decode_text(text, &Tool::read);
    ASSERT_FALSE(r) << text;
    // With a start position of 0, rfind can match only at the beginning, so 0 means "starts with".
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  }
  auto ok = json::decode_text(R"({"name":"a","inputSchema":{"type":"object"},"extra":[1,2]})", &Tool::read);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->to_json()["extra"], J("[1,2]"));
}

TEST(McpSchema, UnknownMembersKeptNullOptionalsDropped) {
  auto tool = Tool::from_json(
      J(R"({"name":"t","inputSchema":{"type":"object"},"x-extra":{"a":1},"description":null,"title":"T"})"));
  ASSERT_TRUE(tool);
  // Members come out sorted by key, not in input order: `name` was read first but follows
  // `inputSchema`. The null description is gone, the unknown `x-extra` stays.
  EXPECT_EQ(json::Value(tool->to_json()).dump(), R"({"inputSchema":{"type":"object"},"name":"t","title":"T","x-extra":{"a":1}})");
  EXPECT_EQ(tool->name(), "t");
  EXPECT_EQ(tool->title(), "T");
  EXPECT_EQ(tool->description(), std::nullopt);

  auto res = Resource::from_json(J(R"({"uri":"u","name":"n","mimeType":"text/plain"})"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->uri(), "u");
  EXPECT_EQ(res->mime_type(), "text/plain");

  auto caps = ServerCapabilities::from_json(J(R"({"tools":{},"experimental":{"x":{}}})"));
  ASSERT_TRUE(caps);
  // An empty object is enough: presence announces the capability, not its content.
  EXPECT_TRUE(caps->has_tools());
  EXPECT_FALSE(caps->has_prompts());
}

TEST(McpSchema, RenamedCopyIsIndependent) {
  auto original = Prompt::from_json(J(R"({"name":"p","arguments":[{"name":"a"}]})")).value();
  Prompt renamed = original;
  renamed.set_name("srv_p");
  EXPECT_EQ(original.name(), "p");
  EXPECT_EQ(renamed.name(), "srv_p");
  EXPECT_EQ(renamed.arguments(), J(R"([{"name":"a"}])"));
  // A prompt made without arguments reports an empty array, not null.
  EXPECT_EQ(Prompt::make("q").arguments(), json::Value::array());
}

}  // namespace
}  // namespace cv::mcp
