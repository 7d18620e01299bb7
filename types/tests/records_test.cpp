/*
 * Pins the JSON texts of the record types and of the AppResult envelope, and the reading of
 * DiscoveredOnServer from values and from text. Writers are compared with whole strings, so member
 * order, nulls and number formats all count. Reader tests pair inputs with messages, compare the
 * two reading routes with each other, and read written text back. The sample record and its
 * expected text are used by several tests, so a change to one needs the matching change in the
 * other.
 */
#include "cv/types/app_result.hpp"
#include "cv/types/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cv {
namespace {

// Inputs passed here must parse, since value() throws otherwise. Text that is faulty as JSON, or
// that needs a position in its error, goes to from_json_text instead.
json::Value J(std::string_view text) { return json::parse(text).value(); }

// Each of the five parts is filled, and the items give their members in an order that differs from
// the written one. The trailing value() throws if the sample itself stops being readable, so tests
// using it fail at once.
DiscoveredOnServer sample_discovered() {
  return DiscoveredOnServer::from_json(J(R"({
    "tools":[{"name":"echo","description":"Echoes","inputSchema":{"type":"object","properties":{}}},
             {"name":"add","inputSchema":{"type":"object"}}],
    "prompts":[{"name":"greet","arguments":[{"name":"who","required":true}]}],
    "resources":[{"uri":"test://1","name":"one"}],
    "resourceTemplates":[{"uriTemplate":"test://{id}","name":"by id"}],
    "capabilities":{"tools":{"listChanged":true},"logging":{}}})"))
      .value();
}

// Two orders meet in this text. The five outer members keep their declaration order, while inside
// the items and the capabilities names are sorted: the first tool starts with description although
// the sample gives name first, and logging comes before tools.
constexpr const char* kSampleDiscoveredText =
    R"({"tools":[{"description":"Echoes","inputSchema":{"properties":{},"type":"object"},"name":"echo"},)"
    R"({"inputSchema":{"type":"object"},"name":"add"}],)"
    R"("prompts":[{"arguments":[{"name":"who","required":true}],"name":"greet"}],)"
    R"("resources":[{"name":"one","uri":"test://1"}],)"
    R"("resourceTemplates":[{"name":"by id","uriTemplate":"test://{id}"}],)"
    R"("capabilities":{"logging":{},"tools":{"listChanged":true}}})";

TEST(RecordWriters, ExactTexts) {
  ServerRecord bare{.id = "s1", .name = "Files", .transport = "stdio", .created_at = 1734400000000.0,
                    .updated_at = 1734400000123.0};
  // Copies the bare record and fills each optional member, so the two expected texts show every
  // one of them both as null and with a value.
  ServerRecord full = bare;
  full.command = "npx -y server \"quoted\"";
  // B_VAR is inserted first, but the expected text starts with A_VAR: the map's order decides, not
  // the order of insertion.
  full.env = EnvMap{{"B_VAR", "2"}, {"A_VAR", "1"}};
  full.url = "http://127.0.0.1:3000/mcp";
  full.description = "line\nbreak";
  // A record that is present but empty differs from an absent one. It writes four empty lists and
  // an empty capabilities object, where the bare server writes null.
  full.discovered = DiscoveredOnServer{};
  full.template_key = "filesystem";

  // Number and text formats are part of what is pinned. Times are doubles, so whole values end in
  // .0, and 1e15 is written out in full without an exponent. The env of a server template is a
  // string, so its inner quotes appear escaped. Empty release notes stay an empty string, while an
  // absent payload becomes null.
  const std::pair<std::string, std::string> cases[] = {
      {to_json_text(bare),
       R"({"id":"s1","name":"Files","transport":"stdio","createdAt":1734400000000.0,"updatedAt":1734400000123.0,)"
       R"("command":null,"env":null,"url":null,"description":null,"discovered":null,"templateKey":null})"},
      {to_json_text(full),
       R"({"id":"s1","name":"Files","transport":"stdio","createdAt":1734400000000.0,"updatedAt":1734400000123.0,)"
       R"("command":"npx -y server \"quoted\"","env":{"A_VAR":"1","B_VAR":"2"},"url":"http://127.0.0.1:3000/mcp",)"
       R"("description":"line\nbreak","discovered":{"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],)"
       R"("capabilities":{}},"templateKey":"filesystem"})"},
      {to_json_text(ServerTemplateRecord{"fs", "Filesystem", "Files", "stdio", "npx fs", R"({"ROOT":"/tmp"})",
                                         std::nullopt}),
       R"({"key":"fs","name":"Filesystem","description":"Files","transport":"stdio","command":"npx fs",)"
       R"("env":"{\"ROOT\":\"/tmp\"}","url":null})"},
      {to_json_text(ClientRecord{"c1", "Claude", "Detected", "/home/u/.config/claude.json", 0.5, 1e15, std::nullopt}),
       R"({"id":"c1","name":"Claude","status":"Detected","configPath":"/home/u/.config/claude.json",)"
       R"("createdAt":0.5,"updatedAt":1000000000000000.0,"templateKey":null})"},
      {to_json_text(ClientRecord{"c1", "C", "Error", "/p", 1.0, 2.0, "claude_linux"}),
       R"({"id":"c1","name":"C","status":"Error","configPath":"/p","createdAt":1.0,"updatedAt":2.0,)"
       R"("templateKey":"claude_linux"})"},
      {to_json_text(ClientTemplateRecord{"claude_linux", "Claude", "{home}/.config/Claude/config.json", "linux"}),
       R"({"key":"claude_linux","name":"Claude","configTemplate":"{home}/.config/Claude/config.json","os":"linux"})"},
      {to_json_text(SystemEvent{"0193-x", EventSource::Gateway, "server.discovered", "Server ID: s1"}),
       R"({"id":"0193-x","source":"Gateway","eventType":"server.discovered","payload":"Server ID: s1"})"},
      {to_json_text(SystemEvent{"e", EventSource::Desktop, "app.started", std::nullopt}),
       R"({"id":"e","source":"Desktop","eventType":"app.started","payload":null})"},
      {to_json_text(UpdateInfo{"0.0.39", "0.0.40", "2026-01-05T07:08:09Z", "", true}),
       R"({"currentVersion":"0.0.39","availableVersion":"0.0.40","releaseDate":"2026-01-05T07:08:09Z",)"
       R"("releaseNotes":"","hasUpdate":true})"},
      {to_json_text(sample_discovered()), kSampleDiscoveredText},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(RecordWriters, TimesAreShortestRoundTripAndNonFiniteIsNull) {
  // 1734400000000.25 shows that a fraction survives at the size of a real time value, and 0.1 that
  // no longer digit string is written than is needed to read the same double back. JSON has no
  // number for NaN or infinity, so those two expect null.
  const std::pair<double, const char*> cases[] = {
      {1734400000000.0, "1734400000000.0"},
      {1734400000000.25, "1734400000000.25"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [t, text] : cases) {
    ClientRecord r{"i", "n", "Detected", "/p", t, t, std::nullopt};
    auto out = to_json_text(r);
    // The closing comma makes the match exact: without it, 0.1 would also be found at the start of
    // 0.12. It can be relied on because updatedAt follows createdAt in the record.
    EXPECT_NE(out.find(std::string("\"createdAt\":") + text + ","), std::string::npos) << out;
    // A non-finite time was written as null, which cannot be read back as a double, so the return
    // trip is tested for finite values only.
    if (std::isfinite(t)) {
      // Reads back to the same double.
      EXPECT_EQ(json::parse(out).value()["createdAt"].get<double>(), t);
    }
  }
}

TEST(RecordWriters, EventSourceWords) {
  const std::pair<EventSource, const char*> cases[] = {{EventSource::Desktop, "Desktop"},
                                                        {EventSource::Gateway, "Gateway"},
                                                        {EventSource::Connector, "Connector"},
                                                        {EventSource::System, "System"}};
  // Checks both directions with one table, so each word that is written can also be read.
  for (const auto& [s, word] : cases) {
    EXPECT_EQ(to_string(s), word);
    EXPECT_EQ(event_source_from_string(word), s);
  }
  // Words are matched with their case; a lower-case spelling is unknown, not a variant of Gateway.
  EXPECT_EQ(event_source_from_string("gateway"), std::nullopt);
}

// Changes the copy at two depths, a map value and the name of a tool inside a nested list. If the
// copy shared storage at either place, the change would show in the original.
TEST(RecordCopies, AreDeepAndIndependent) {
  ServerRecord a{.id = "s", .name = "n", .transport = "stdio"};
  a.env = EnvMap{{"K", "v"}};
  a.discovered = sample_discovered();
  ServerRecord b = a;
  b.env->at("K") = "changed";
  b.discovered->tools[0].set_name("renamed");
  EXPECT_EQ(a.env->at("K"), "v");
  EXPECT_EQ(a.discovered->tools[0].name(), "echo");
  // The two differ just in nested members, so equality has to look inside env or discovered to
  // tell them apart.
  EXPECT_NE(a, b);
}

struct ReadCase {
  const char* what;
  const char* input;
  const char* error;  // nullptr: reads; for text input only the part before " at line"
};

TEST(DiscoveredReader, FromValue) {
  // The record can be read from an object by name or from an array by position, and the rows cover
  // both. Unknown spellings such as resource_templates are skipped, which is why they end in a
  // missing member. The array form goes one level deep here: the resource in the last such row is
  // still an object, and its error names uri without saying where it was.
  const ReadCase cases[] = {
      {"all five", R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})", nullptr},
      {"no capabilities", R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[]})",
       "missing field `capabilities`"},
      {"first missing in member order", R"({"capabilities":{}})", "missing field `tools`"},
      {"snake_case key ignored", R"({"tools":[],"prompts":[],"resources":[],"resource_templates":[],"capabilities":{}})",
       "missing field `resourceTemplates`"},
      {"capitalised key ignored", R"({"tools":[],"prompts":[],"resources":[],"ResourceTemplates":[],"capabilities":{}})",
       "missing field `resourceTemplates`"},
      {"five-element array", R"([[],[],[],[],{}])", nullptr},
      {"four-element array", R"([[],[],[],[]])", "invalid length 4, expected struct DiscoveredOnServer with 5 elements"},
      {"empty array", R"([])", "invalid length 0, expected struct DiscoveredOnServer with 5 elements"},
      {"six-element array", R"([[],[],[],[],{},1])", "invalid length 6, expected fewer elements in array"},
      {"null", "null", "invalid type: null, expected struct DiscoveredOnServer"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct DiscoveredOnServer"},
      {"number", "3", "invalid type: integer `3`, expected struct DiscoveredOnServer"},
      {"string", R"("x")", "invalid type: string \"x\", expected struct DiscoveredOnServer"},
      {"tools not a list", R"({"tools":{},"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})",
       "invalid type: map, expected a sequence"},
      {"capabilities not an object", R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":[]})",
       "invalid type: sequence, expected struct ServerCapabilities"},
      {"tool without inputSchema",
       R"({"tools":[{"name":"t"}],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})",
       "missing field `inputSchema`"},
      {"resource in array form without uri", R"([[],[],[{"name":"r"}],[],{}])", "missing field `uri`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DiscoveredOnServer::from_json(J(c.input));
    // The row's error decides the branch. A failed result must be confirmed before error() is
    // called, hence the ASSERT.
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(DiscoveredReader, FromTextCarriesPositions) {
  // The wording is not the same as for a parsed value in each case: six elements give "trailing
  // characters" here, but "invalid length 6" there. A repeated member is tested through text,
  // where both occurrences are still present to be noticed.
  const ReadCase cases[] = {
      {"missing capabilities", R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[]})",
       "missing field `capabilities`"},
      {"duplicate member", R"({"tools":[],"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})",
       "duplicate field `tools`"},
      {"four elements", "[[],[],[],[]]", "invalid length 4, expected struct DiscoveredOnServer with 5 elements"},
      {"six elements", "[[],[],[],[],{},{}]", "trailing characters"},
      {"null", "null", "invalid type: null, expected struct DiscoveredOnServer"},
      {"nested item error", "{\"tools\":[\n{\"name\":5,\"inputSchema\":{}}],\"prompts\":[],\"resources\":[],"
                            "\"resourceTemplates\":[],\"capabilities\":{}}",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DiscoveredOnServer::from_json_text(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(std::string(c.error) + " at line ", 0), 0u) << r.error();
  }
  auto nested = DiscoveredOnServer::from_json_text(cases[5].input);
  EXPECT_NE(nested.error().find(" at line 2 column "), std::string::npos) << nested.error();

  auto ok = DiscoveredOnServer::from_json_text(kSampleDiscoveredText);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, sample_discovered());
}

// Reading from text moves the items out of the parsed text instead of copying them: the result
// must be what reading the same value gives, nulls of absent optional members dropped at every
// level and unknown members kept as they came, and a fault in a later item is still positioned
// (positions as the copying reader gave them).
TEST(DiscoveredReader, TextAndValueReadTheSame) {
  // Nulls appear in three roles. Known optional members such as title, mimeType and logging must
  // vanish. Unknown ones such as x-y, other and z must stay. The x inside inputSchema stays as
  // well, because the schema's content is kept as it came.
  const std::string rich =
      R"({"tools":[{"name":"a","inputSchema":{"type":"object","x":null},"title":null,"x-y":null,)"
      R"("annotations":{"title":null,"readOnlyHint":true,"other":null},"icons":[{"src":"i","mimeType":null}]},)"
      R"({"name":"b","inputSchema":{},"description":"second"}],)"
      R"("prompts":[{"name":"p","arguments":[{"name":"who","required":null,"z":null}],"_meta":null}],)"
      R"("resources":[{"uri":"u","name":"r","size":7,"annotations":{"priority":0.5,"audience":null}}],)"
      R"("resourceTemplates":[{"uriTemplate":"t/{x}","name":"t","annotations":null}],)"
      R"("capabilities":{"tools":{"listChanged":null},"resources":{"subscribe":true},"logging":null,"x":null}})";
  auto from_text = DiscoveredOnServer::from_json_text(rich);
  ASSERT_TRUE(from_text) << from_text.error();
  auto from_value = DiscoveredOnServer::from_json(J(rich));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_text, *from_value);
  // Comparing with fixed text as well catches a fault that both routes share, which their equality
  // alone would hide. The tools capability loses its null listChanged but remains as an empty
  // object.
  EXPECT_EQ(to_json_text(*from_text),
            R"({"tools":[{"annotations":{"other":null,"readOnlyHint":true},"icons":[{"src":"i"}],)"
            R"("inputSchema":{"type":"object","x":null},"name":"a","x-y":null},)"
            R"({"description":"second","inputSchema":{},"name":"b"}],)"
            R"("prompts":[{"arguments":[{"name":"who","z":null}],"name":"p"}],)"
            R"("resources":[{"annotations":{"priority":0.5},"name":"r","size":7,"uri":"u"}],)"
            R"("resourceTemplates":[{"name":"t","uriTemplate":"t/{x}"}],)"
            R"("capabilities":{"resources":{"subscribe":true},"tools":{},"x":null}})");

  // Columns count from 1 after the last newline. In the first input, {"name":"c","inputSchema":
  // takes 26 characters and the list starts at 27, so a wrong type is placed on the character
  // before the value. In the third, the colon after "tools" is likewise at 24. A repeated member
  // is placed at the end of its second name: column 18 is that closing quote.
  const std::pair<std::string, std::string> faults[] = {
      {"{\"tools\":[{\"name\":\"a\",\"inputSchema\":{}},\n{\"name\":\"b\",\"inputSchema\":{}},\n"
       "{\"name\":\"c\",\"inputSchema\":[]}],\"prompts\":[],\"resources\":[],\"resourceTemplates\":[],"
       "\"capabilities\":{}}",
       "invalid type: sequence, expected a map at line 3 column 26"},
      {"{\"tools\":[{\"name\":\"a\",\"inputSchema\":{}}],\"prompts\":[{\"name\":\"p\"},\n"
       "{\"name\":\"q\",\"name\":\"q\"}],\"resources\":[],\"resourceTemplates\":[],\"capabilities\":{}}",
       "duplicate field `name` at line 2 column 18"},
      {"{\"tools\":[{\"name\":\"a\",\"inputSchema\":{}}],\"prompts\":[],\"resources\":[],\"resourceTemplates\":[],"
       "\n\"capabilities\":{\"tools\":[]}}",
       "invalid type: sequence, expected struct ToolsCapability at line 2 column 24"},
  };
  for (const auto& [text, error] : faults) {
    auto r = DiscoveredOnServer::from_json_text(text);
    ASSERT_FALSE(r) << text;
    // The full message is compared, position included, unlike the prefix checks in the test
    // before. In the first two inputs good items come before the faulty one and have already been
    // taken when the error arises.
    EXPECT_EQ(r.error(), error);
  }
}

TEST(DiscoveredReader, ExtraMembersAreDroppedAndListOrderKept) {
  auto d = DiscoveredOnServer::from_json(J(
      R"({"version":7,"tools":[{"name":"b","inputSchema":{}},{"name":"a","inputSchema":{}}],"prompts":[],)"
      R"("resources":[],"resourceTemplates":[],"capabilities":{}})"));
  ASSERT_TRUE(d) << d.error();
  // version is gone, and b still stands before a: names are sorted within an item, but the items
  // themselves keep their places.
  EXPECT_EQ(to_json_text(*d),
            R"({"tools":[{"inputSchema":{},"name":"b"},{"inputSchema":{},"name":"a"}],"prompts":[],"resources":[],)"
            R"("resourceTemplates":[],"capabilities":{}})");
  // Writing and reading again gives the same value.
  EXPECT_EQ(DiscoveredOnServer::from_json_text(to_json_text(*d)).value(), *d);
}

TEST(Envelope, ExactTexts) {
  // transport is listed first, yet name comes first in the expected text, since std::map orders by
  // key.
  AppError validation{"VALIDATION_ERROR", "VALIDATION_ERROR",
                      std::map<std::string, std::string>{{"transport", "length is lower than 1"},
                                                         {"name", "length is lower than 2"}}};
  // The envelope has either data or error, never both. A success without a payload type still
  // writes data as null, and default responses write empty lists or an empty record in place of
  // null. The validation member appears only when the error carries a map, so plain errors end
  // after message. The server row leaves its times unset and expects 0.0 for both.
  const std::pair<std::string, std::string> cases[] = {
      {AppResult<>::ok().to_json_text(), R"({"success":true,"data":null})"},
      {AppResult<>::error("DB_NOT_FOUND", "Server with ID 'x' not found").to_json_text(),
       R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Server with ID 'x' not found"}})"},
      {AppResult<ClientsResponse>::ok({}).to_json_text(), R"({"success":true,"data":{"clients":[]}})"},
      {AppResult<ClientsResponse>::failed(validation).to_json_text(),
       R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR",)"
       R"("validation":{"name":"length is lower than 2","transport":"length is lower than 1"}}})"},
      {AppResult<>::failed({"VALIDATION_ERROR", "VALIDATION_ERROR", std::map<std::string, std::string>{{"_form", "x"}}})
           .to_json_text(),
       R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR","validation":{"_form":"x"}}})"},
      {AppResult<UpdateInfo>::error("UPDATER-FAILED", "Failed to get updater: none").to_json_text(),
       R"({"success":false,"error":{"code":"UPDATER-FAILED","message":"Failed to get updater: none"}})"},
      {AppResult<UpdateInfo>::ok(UpdateInfo{"0.0.39", "0.0.39", "", "", false}).to_json_text(),
       R"({"success":true,"data":{"currentVersion":"0.0.39","availableVersion":"0.0.39","releaseDate":"",)"
       R"("releaseNotes":"","hasUpdate":false}})"},
      {AppResult<SaveServerResponse>::ok({"s1"}).to_json_text(), R"({"success":true,"data":{"id":"s1"}})"},
      {AppResult<ClientServerIdsResponse>::ok({{"a", "b"}}).to_json_text(),
       R"({"success":true,"data":{"serverIds":["a","b"]}})"},
      {AppResult<ServersResponse>::ok({{ServerRecord{.id = "s", .name = "n", .transport = "http"}}}).to_json_text(),
       R"({"success":true,"data":{"servers":[{"id":"s","name":"n","transport":"http","createdAt":0.0,)"
       R"("updatedAt":0.0,"command":null,"env":null,"url":null,"description":null,"discovered":null,)"
       R"("templateKey":null}]}})"},
      {AppResult<ServerTemplatesResponse>::ok({}).to_json_text(), R"({"success":true,"data":{"templates":[]}})"},
      {AppResult<ClientTemplatesResponse>::ok({{ClientTemplateRecord{"k", "n", "c", "linux"}}}).to_json_text(),
       R"({"success":true,"data":{"templates":[{"key":"k","name":"n","configTemplate":"c","os":"linux"}]}})"},
      {AppResult<DiscoverResourcesResponse>::ok({}).to_json_text(),
       R"({"success":true,"data":{"discovered":{"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],)"
       R"("capabilities":{}}}})"},
      {AppResult<std::vector<SystemEvent>>::ok({SystemEvent{"e", EventSource::Gateway, "server.deleted", "Server ID: s"}})
           .to_json_text(),
       R"({"success":true,"data":[{"id":"e","source":"Gateway","eventType":"server.deleted","payload":"Server ID: s"}]})"},
      {AppResult<std::vector<SystemEvent>>::ok({}).to_json_text(), R"({"success":true,"data":[]})"},
      {AppResult<ServerRecord>::error("DB_QUERY_ERROR", "m").to_json_text(),
       R"({"success":false,"error":{"code":"DB_QUERY_ERROR","message":"m"}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace cv
