/*
 * Checks the form and request types: the length rules that validate() applies and the reading of
 * each type from JSON. Helpers build form text around a fixed discovered block, so a case spells
 * out just the members it is about. Expected reading failures mostly run through expect_errors,
 * which decodes one input as a parsed value and again as text and wants the same message from
 * both.
 */
#include "cv/types/forms.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// One tool and otherwise empty parts: enough to read without error, while the single tool lets a
// test see that the nested record was really filled.
constexpr const char* kDiscovered =
    R"({"tools":[{"name":"t","inputSchema":{}}],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";

// `members` must come without a trailing comma, since the separator is added here; when it is
// empty no comma is written, which keeps the object valid.
std::string form(const std::string& members) {
  return "{" + members + (members.empty() ? "" : ",") + "\"discovered\":" + kDiscovered + "}";
}

// The text must be valid JSON. Otherwise value() throws, and the case fails here before it reaches
// the reader under test.
json::Value J(std::string_view text) { return json::parse(text).value(); }

ServerFormData form_with(std::string name, std::string transport) {
  ServerFormData f;
  f.name = std::move(name);
  f.transport = std::move(transport);
  return f;
}

// `n` counts repetitions, not bytes: 26 times a two-byte character gives 52 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ServerFormRules, ByteLengthsInRuleOrder) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string name;
    std::string transport;
    Entries entries;
  };
  // A name may have 2 to 50 bytes. 25 two-byte characters make exactly 50 and pass, 26 make 52 and
  // fail, and a single one already meets the minimum. Two blanks pass because nothing is trimmed,
  // and "sse" passes because transport is checked for length, not against a list of words.
  const Case cases[] = {
      {"one character", "a", "stdio", {{"name", "length is lower than 2"}}},
      {"two characters", "ab", "stdio", {}},
      {"50 ASCII characters", repeat("a", 50), "stdio", {}},
      {"51 ASCII characters", repeat("a", 51), "stdio", {{"name", "length is greater than 50"}}},
      {"26 two-byte characters", repeat("\xC3\xA9", 26), "stdio", {{"name", "length is greater than 50"}}},
      {"25 two-byte characters", repeat("\xC3\xA9", 25), "stdio", {}},
      {"one two-byte character", "\xC3\xA9", "stdio", {}},
      {"two blanks", "  ", "http", {}},
      {"any transport word", "ok", "sse", {}},
      {"empty name and transport", "", "", {{"name", "length is lower than 2"}, {"transport", "length is lower than 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto report = form_with(c.name, c.transport).validate();
    Entries got;
    for (const auto& e : report.entries) {
      ASSERT_EQ(e.path.size(), 1u);
      got.emplace_back(path_text(e.path), e.message);
    }
    // The whole list is compared, so a surplus entry fails too, and name has to be reported before
    // transport.
    EXPECT_EQ(got, c.entries);
  }
}

TEST(ServerFormRules, ReportBecomesFieldEntries) {
  auto e = to_gateway_error(form_with("", "").validate());
  EXPECT_EQ(e.validation_entries(), (std::vector<ValidationError>{
                                        ValidationError::make_field("name", "length is lower than 2"),
                                        ValidationError::make_field("transport", "length is lower than 1"),
                                    }));
}

TEST(ClientFormRules, NameLength) {
  // A null message marks a name that must pass.
  const std::pair<std::string, const char*> cases[] = {
      {"x", "length is lower than 2"},
      {repeat("\xC3\xA9", 26), "length is greater than 50"},
      {"ok", nullptr},
  };
  for (const auto& [name, message] : cases) {
    auto report = ClientFormData{name}.validate();
    if (!message) {
      EXPECT_TRUE(report.empty());
      continue;
    }
    // Stops the test here if the count is wrong, because entries[0] is read next.
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(path_text(report.entries[0].path), "name");
    EXPECT_EQ(report.entries[0].message, message);
  }
}

TEST(ServerFormReader, ReadsMembersAndOptionals) {
  // The input holds templateKey and template_key together. The second is an unknown member like
  // extra, so "fs" must survive and "ignored" must not appear.
  auto f = ServerFormData::from_json(J(form(
      R"("name":"Files","description":null,"transport":"stdio","command":"run","env":{"A":"1","B":"2"},)"
      R"("url":null,"templateKey":"fs","template_key":"ignored","extra":[1])")));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->name, "Files");
  EXPECT_EQ(f->description, std::nullopt);
  EXPECT_EQ(f->transport, "stdio");
  EXPECT_EQ(f->command, "run");
  EXPECT_EQ(f->env, (EnvMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(f->url, std::nullopt);
  EXPECT_EQ(f->template_key, "fs");
  ASSERT_EQ(f->discovered.tools.size(), 1u);

  // Holds just the three required members; the five optional ones must stay empty without an
  // error.
  auto minimal = ServerFormData::from_json(J(form(R"("name":"n","transport":"http")")));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->description || minimal->command || minimal->env || minimal->url || minimal->template_key);
}

// `error` is the full message for a parsed value, and for text the part before the position.
struct ErrorCase {
  const char* what;
  std::string input;
  const char* error;
};

template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto value = T::from_json(J(c.input));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), c.error);
    // The same input as text: same message, with its position.
    auto text = T::from_json_text(c.input);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().rfind(std::string(c.error) + " at line 1 column ", 0), 0u) << text.error();
  }
}

TEST(ServerFormReader, Errors) {
  // A null in a required member is a type error, whereas a null description reads as absent.
  // Messages name the member without its path, so a tool lacking its name gives the same text as a
  // form lacking its own.
  expect_errors<ServerFormData>({
      {"no discovered", R"({"name":"n","transport":"stdio"})", "missing field `discovered`"},
      {"discovered null", R"({"name":"n","transport":"stdio","discovered":null})",
       "invalid type: null, expected struct DiscoveredOnServer"},
      {"no name", form(R"("transport":"stdio")"), "missing field `name`"},
      {"no transport", form(R"("name":"n")"), "missing field `transport`"},
      {"name null", form(R"("name":null,"transport":"stdio")"), "invalid type: null, expected a string"},
      {"env with a number", form(R"("name":"n","transport":"stdio","env":{"A":1})"),
       "invalid type: integer `1`, expected a string"},
      {"env a list", form(R"("name":"n","transport":"stdio","env":["A"])"), "invalid type: sequence, expected a map"},
      {"command a boolean", form(R"("name":"n","transport":"stdio","command":false)"),
       "invalid type: boolean `false`, expected a string"},
      {"not an object", R"(["n"])", "invalid type: sequence, expected struct ServerFormData"},
      {"discovered item broken", R"({"name":"n","transport":"stdio","discovered":{"tools":[{"inputSchema":{}}],)"
                                 R"("prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}}})",
       "missing field `name`"},
  });
}

TEST(RequestReaders, ReadValues) {
  // A null id reads the same as an absent one, leaving the optional empty.
  auto save = SaveServerRequest::from_json(J(std::string(R"({"id":null,"form":)") + form(R"("name":"n","transport":"stdio")") + "}"));
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->id, std::nullopt);
  EXPECT_EQ(save->form.name, "n");

  auto update = SaveServerRequest::from_json(J(std::string(R"({"id":"s1","form":)") + form(R"("name":"n","transport":"stdio")") + "}"));
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->id, "s1");

  auto discover = DiscoverResourcesRequest::from_json(J(std::string(R"({"other":1,"form":)") + form(R"("name":"n","transport":"http")") + "}"));
  ASSERT_TRUE(discover) << discover.error();
  EXPECT_EQ(discover->form.transport, "http");

  // The repeated "b" and the unsorted order must come through: the reader keeps the list as given.
  auto ids = SetClientServerIdsRequest::from_json(J(R"({"clientId":"c","serverIds":["b","a","b"]})"));
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->client_id, "c");
  EXPECT_EQ(ids->server_ids, (std::vector<std::string>{"b", "a", "b"}));
  auto none = SetClientServerIdsRequest::from_json(J(R"({"clientId":"c","serverIds":[]})"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->server_ids.empty());

  auto client = ClientFormData::from_json(J(R"({"name":"My client","id":"ignored"})"));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->name, "My client");
}

TEST(RequestReaders, Errors) {
  expect_errors<SaveServerRequest>({
      {"no form", R"({"id":"s"})", "missing field `form`"},
      {"id a number", R"({"id":1})", "invalid type: integer `1`, expected a string"},
      {"not an object", "null", "invalid type: null, expected struct SaveServerRequest"},
  });
  expect_errors<DiscoverResourcesRequest>({
      {"no form", "{}", "missing field `form`"},
      {"form a string", R"({"form":"x"})", "invalid type: string \"x\", expected struct ServerFormData"},
  });
  // client_id is skipped as an unknown member, so the error is the missing clientId and says
  // nothing about the other spelling.
  expect_errors<SetClientServerIdsRequest>({
      {"no serverIds", R"({"clientId":"c"})", "missing field `serverIds`"},
      {"snake_case keys", R"({"client_id":"c","serverIds":[]})", "missing field `clientId`"},
      {"serverIds not a list", R"({"clientId":"c","serverIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"serverIds with a number", R"({"clientId":"c","serverIds":["a",2]})", "invalid type: integer `2`, expected a string"},
      {"not an object", "[]", "invalid type: sequence, expected struct SetClientServerIdsRequest"},
  });
  expect_errors<ClientFormData>({
      {"no name", "{}", "missing field `name`"},
      {"not an object", "5", "invalid type: integer `5`, expected struct ClientFormData"},
  });
}

TEST(RequestReaders, DuplicateMemberInText) {
  // Neither "a" nor "b" wins: a repeated member is an error even though both values have the right
  // type.
  auto r = SetClientServerIdsRequest::from_json_text(R"({"clientId":"a","clientId":"b","serverIds":[]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("duplicate field `clientId` at line 1 column ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace cv
