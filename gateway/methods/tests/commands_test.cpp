// The catalogue commands through the shell's entry point against a real gateway and database: argument
// rejections, the server catalogue, the event log, associations and discovery, with their events.
#include "fixture.hpp"

#include <cv/log/log.hpp>

#include <gmock/gmock.h>

namespace cv::test {
namespace {

using namespace std::chrono_literals;

std::string form(std::string_view name, std::string_view transport, std::string_view extra = "",
                 std::string_view discovered = kOnePrompt) {
  return std::string(R"({"name":)") + cv::json::dump(cv::json::Value(std::string(name))) + R"(,"transport":")" +
         std::string(transport) + "\"" + std::string(extra) + R"(,"discovered":)" + std::string(discovered) + "}";
}
std::string save_args(const std::string& f, std::string_view id_member = "") {
  return R"({"request":{)" + std::string(id_member) + R"("form":)" + f + "}}";
}

using Catalogue = CatalogueTest;

TEST_F(Catalogue, CommandNamesAreTheTableAndOnlyExactNamesRoute) {
  const std::vector<std::string_view> table = {
      "get_server_templates", "get_server_template_by_key", "get_servers",         "get_server",
      "save_server",          "remove_server",              "discover_resources",  "get_clients",
      "scan_clients",         "remove_client",              "get_client_templates", "install_connector",
      "uninstall_connector",  "update_client",              "get_client_server_ids", "set_client_server_ids",
      "get_system_events"};
  const auto names = cv::gateway::methods::command_names();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), table);
  for (const std::string_view near : {"Get_servers", "get_servers ", "get_server_template", "check_for_updates", ""}) {
    EXPECT_EQ(call(near), "rejected: command " + std::string(near) + " not found");
  }
  // get_server and get_servers are told apart by the whole name.
  EXPECT_EQ(call("get_servers"), R"({"success":true,"data":{"servers":[]}})");
  EXPECT_EQ(call("get_server", R"({"id":"x"})"),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Server with ID 'x' not found"}})");
}

TEST_F(Catalogue, UnreadableArgumentsAreRejectedAndTheOperationDoesNotRun) {
  cv::log::Capture capture;
  const std::string f = form("srv", "stdio", R"(,"command":"x")");
  struct Case {
    std::string command, args, rejection;
  };
  const std::vector<Case> cases = {
      {"get_server", "{}", "command get_server missing required key id"},
      {"get_server", R"({"id":null})", "invalid args `id` for command `get_server`: invalid type: null, expected a string"},
      {"remove_server", R"({"id":5})", "invalid args `id` for command `remove_server`: invalid type: integer `5`, expected a string"},
      {"remove_client", "[]", "command remove_client missing required key id"},
      {"get_server_template_by_key", R"({"key":["a"]})",
       "invalid args `key` for command `get_server_template_by_key`: invalid type: sequence, expected a string"},
      {"update_client", R"({"id":"x"})", "command update_client missing required key form"},
      {"update_client", R"({"form":{"name":"ab"}})", "command update_client missing required key id"},
      {"update_client", R"({"id":"x","form":{}})", "invalid args `form` for command `update_client`: missing field `name`"},
      {"update_client", R"({"id":"x","form":{"name":7}})",
       "invalid args `form` for command `update_client`: invalid type: integer `7`, expected a string"},
      {"save_server", R"({"form":)" + f + "}", "command save_server missing required key request"},
      {"save_server", R"({"request":{"form":{"name":"x","transport":"stdio"}}})",
       "invalid args `request` for command `save_server`: missing field `discovered`"},
      {"save_server", save_args(f, R"("id":5,)"),
       "invalid args `request` for command `save_server`: invalid type: integer `5`, expected a string"},
      {"save_server", save_args(form("srv", "stdio", R"(,"env":{"A":1})")),
       "invalid args `request` for command `save_server`: invalid type: integer `1`, expected a string"},
      {"discover_resources", R"({"request":{}})", "invalid args `request` for command `discover_resources`: missing field `form`"},
      {"set_client_server_ids", R"({"request":{"clientId":"c"}})",
       "invalid args `request` for command `set_client_server_ids`: missing field `serverIds`"},
      {"set_client_server_ids", R"({"request":{"clientId":"c","serverIds":"s"}})",
       "invalid args `request` for command `set_client_server_ids`: invalid type: string \"s\", expected a sequence"},
      {"set_client_server_ids", R"({"request":{"clientId":null,"serverIds":[]}})",
       "invalid args `request` for command `set_client_server_ids`: invalid type: null, expected a string"},
      {"get_system_events", R"({"limit":5.5})",
       "invalid args `limit` for command `get_system_events`: invalid type: floating point `5.5`, expected i64"},
      {"get_system_events", R"({"limit":1e2})",
       "invalid args `limit` for command `get_system_events`: invalid type: floating point `100.0`, expected i64"},
      {"get_system_events", R"({"limit":"5"})",
       "invalid args `limit` for command `get_system_events`: invalid type: string \"5\", expected i64"},
      {"get_system_events", R"({"limit":9223372036854775808})",
       "invalid args `limit` for command `get_system_events`: invalid value: integer `9223372036854775808`, expected i64"},
      {"get_system_events", R"({"beforeId":7})",
       "invalid args `beforeId` for command `get_system_events`: invalid type: integer `7`, expected a string"},
      // The first unreadable key in the table's order decides.
      {"get_system_events", R"({"beforeId":7,"limit":"x"})",
       "invalid args `limit` for command `get_system_events`: invalid type: string \"x\", expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), "rejected: " + c.rejection) << c.command << c.args;
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(call("get_servers"), R"({"success":true,"data":{"servers":[]}})");
  EXPECT_TRUE(capture.records().empty()) << capture.records().front().text;

  // Optional keys: absent, null, or arguments that are no object at all; unknown keys are ignored.
  for (const auto* args : {"{}", "[]", "5", R"({"limit":null,"beforeId":null})", R"({"limit":-1,"other":1})"})
    EXPECT_EQ(call("get_system_events", args), R"({"success":true,"data":[]})") << args;
}

TEST_F(Catalogue, SaveServerValidatesInTheTwoRounds) {
  const std::string fifty_one(51, 'n');
  std::string twenty_six_two_byte;
  for (int i = 0; i < 26; ++i) twenty_six_two_byte += "é";
  const std::string no_capability =
      R"({"_form":"At least one capability (tool, prompt, resource, template) must be discovered before saving."})";
  struct Case {
    std::string form, validation;
  };
  const std::vector<Case> cases = {
      // Declarative rules alone: the URL check does not run after them.
      {form("a", "http"), R"({"name":"length is lower than 2"})"},
      {form(fifty_one, "stdio", R"(,"command":"x")"), R"({"name":"length is greater than 50"})"},
      {form(twenty_six_two_byte, "stdio", R"(,"command":"x")"), R"({"name":"length is greater than 50"})"},
      {form("a", "", "", kNothing), R"({"name":"length is lower than 2","transport":"length is lower than 1"})"},
      // An unknown transport is answered alone, whatever else is missing.
      {form("srv", "HTTP", "", kNothing), R"({"transport":"Invalid transport type specified"})"},
      {form("srv", "sse", R"(,"url":"http://h/sse")"), R"({"transport":"Invalid transport type specified"})"},
      {form("srv", " stdio", R"(,"command":"x")"), R"({"transport":"Invalid transport type specified"})"},
      {form("srv", "http"), R"({"url":"URL is required for Streamable HTTP transport"})"},
      {form("srv", "http", R"(,"url":"","command":"x")"), R"({"url":"URL is required for Streamable HTTP transport"})"},
      {form("srv", "http", R"(,"url":"example.com/mcp")"), R"({"url":"Invalid URL format"})"},
      {form("srv", "http", R"(,"url":"   ")"), R"({"url":"Invalid URL format"})"},
      {form("srv", "stdio", R"(,"url":"http://h/")", kNothing),
       R"({"command":"Command is required for stdio transport","_form":"At least one capability (tool, prompt, resource, template) must be discovered before saving."})"},
      {form("srv", "stdio", R"(,"command":"x","env":{"path":"v","API_KEY2":"v","MY_VAR":"  ","":"v"," ":"v","my var":"v"})"),
       R"({"env.path":"Environment variable names must be in all caps",
           "env.APIKEY2":"Environment variable names must be in all caps",
           "env.MYVAR":"Environment variable values cannot be empty",
           "env.":"Environment variable names cannot be empty",
           "env. ":"Environment variable names must be in all caps",
           "env.my var":"Environment variable names must be in all caps"})"},
      // Environment variables of an http server are not looked at.
      {form("srv", "http", R"(,"url":"x y","env":{"bad":""})"), R"({"url":"Invalid URL format"})"},
      // Any absolute URL passes, whatever its scheme, and hosts are read as a browser reads them.
      {form("srv", "http", R"(,"url":"ftp://example.com/mcp")", kNothing), no_capability},
      {form("srv", "http", R"(,"url":"ws://example.com/mcp")", kNothing), no_capability},
      {form("srv", "http", R"(,"url":"file:///srv/mcp")", kNothing), no_capability},
      {form("srv", "http", R"(,"url":"mailto:a@b")", kNothing), no_capability},
      {form("srv", "http", R"(,"url":"http://\u2615.example/")", kNothing), no_capability},
      {form("srv", "http", R"(,"url":"http://-\u00fc.example/")", kNothing), no_capability},
      {form("srv", "http", R"(,"url":"http://xn--ls8h.example/")", kNothing), no_capability},
  };
  for (const auto& c : cases) {
    auto reply = cv::json::parse(call("save_server", save_args(c.form))).value();
    EXPECT_EQ(reply, (cv::json::Value{{"success", false},
                                      {"error",
                                       {{"code", "VALIDATION_ERROR"},
                                        {"message", "VALIDATION_ERROR"},
                                        {"validation", cv::json::parse(c.validation).value()}}}}))
        << c.form;
  }
  EXPECT_TRUE(events().empty()) << "a validation failure writes no event";
  EXPECT_EQ(call("get_servers"), R"({"success":true,"data":{"servers":[]}})");
}

TEST_F(Catalogue, SavingAndRemovingServersAnswerAndRecordEvents) {
  // A command of blanks passes, as does any absolute URL; names are stored as sent.
  const std::string stdio = form("é-srv", "stdio", R"(,"command":"   ","env":{"API_KEY":"sk-1"})");
  const auto created = data("save_server", save_args(stdio));
  const std::string id = created["id"];
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // The URL is judged as a browser reads it but stored as it was sent.
  const auto http = data("save_server", save_args(form("remote", "http", R"(,"url":" HTTP://files.example/x\n")")));
  EXPECT_EQ(data("get_server", R"({"id":")" + std::string(http["id"]) + R"("})")["url"], " HTTP://files.example/x\n");

  const std::string renamed = form("renamed", "stdio", R"(,"command":"node s.js")");
  EXPECT_EQ(call("save_server", save_args(renamed, R"("id":")" + id + R"(",)")),
            R"({"success":true,"data":{"id":")" + id + R"("}})");
  EXPECT_EQ(data("get_server", R"({"id":")" + id + R"("})")["name"], "renamed");

  const std::string not_found = R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Server with ID 'nope' not found"}})";
  EXPECT_EQ(call("save_server", save_args(renamed, R"("id":"nope",)")), not_found);
  EXPECT_EQ(call("save_server", save_args(renamed, R"("id":"",)")),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Server with ID '' not found"}})");

  EXPECT_EQ(call("remove_server", R"({"id":")" + id + R"("})"), R"({"success":true,"data":null})");
  EXPECT_EQ(call("remove_server", R"({"id":")" + id + R"("})"),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Server with ID ')" + id + R"(' not found"}})");
  EXPECT_EQ(call("remove_server", R"({"id":" )" + std::string(http["id"]) + R"("})").find("DB_NOT_FOUND") != std::string::npos, true)
      << "ids are taken as sent";

  // A store that refuses the insert: the failure event carries "id": null.
  sql("ALTER TABLE servers RENAME TO servers_gone");
  const auto refused = cv::json::parse(call("save_server", save_args(stdio))).value();
  EXPECT_EQ(refused["error"]["code"], "DB_QUERY_ERROR");

  struct Expected {
    std::string type, payload;
  };
  const std::vector<Expected> expected = {
      {"server.created", R"({"id":")" + id + R"(","name":"é-srv","transport":"stdio"})"},
      {"server.created", R"({"id":")" + std::string(http["id"]) + R"(","name":"remote","transport":"http"})"},
      {"server.updated", R"({"id":")" + id + R"(","name":"renamed","transport":"stdio"})"},
      {"server.update.failed", R"({"error":"Database: Entity not found: Server with id 'nope'","id":"nope","name":"renamed"})"},
      {"server.update.failed", R"({"error":"Database: Entity not found: Server with id ''","id":"","name":"renamed"})"},
      {"server.deleted", "Server ID: " + id},
      {"server.delete.failed", "Server ID " + id + ": Database: Entity not found: Server with id '" + id + "'"},
      {"server.delete.failed", "Server ID  " + std::string(http["id"]) + ": Database: Entity not found: Server with id ' " +
                                   std::string(http["id"]) + "'"},
      {"server.create.failed", R"({"error":"Database: Query execution error: )" + std::string(refused["error"]["message"]) +
                                   R"(","id":null,"name":"é-srv"})"},
  };
  auto log = events();
  std::reverse(log.begin(), log.end());
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].source, cv::EventSource::Gateway);
    EXPECT_EQ(log[i].event_type, expected[i].type) << i;
    EXPECT_EQ(log[i].payload, expected[i].payload) << i;
  }
}

TEST_F(Catalogue, QueriesAnswerTheStoreAndWriteNothing) {
  const auto templates = data("get_server_templates")["templates"];
  ASSERT_FALSE(templates.empty());
  for (std::size_t i = 1; i < templates.size(); ++i)
    EXPECT_LE(std::string(templates[i - 1]["name"]), std::string(templates[i]["name"]));
  const std::string key = templates[0]["key"];
  EXPECT_EQ(data("get_server_template_by_key", R"({"key":")" + key + R"("})"), templates[0]);
  EXPECT_EQ(call("get_server_template_by_key", R"({"key":"no-such"})"),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Template with ID 'no-such' not found"}})");
  EXPECT_EQ(call("get_server", R"({"id":""})"),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Server with ID '' not found"}})");
  const auto linux_templates = data("get_client_templates")["templates"];
  ASSERT_FALSE(linux_templates.empty());
  for (const auto& t : linux_templates) EXPECT_EQ(t["os"], "linux");
  EXPECT_EQ(call("get_clients"), R"({"success":true,"data":{"clients":[]}})");
  EXPECT_TRUE(events().empty());

  // A store whose table is gone: the store's text as the message.
  sql("ALTER TABLE servers RENAME TO servers_gone");
  EXPECT_EQ(call("get_servers"),
            R"({"success":false,"error":{"code":"DB_QUERY_ERROR","message":"Failed to fetch servers: no such table: servers"}})");
}

// The listing is the store's text inside the envelope, byte for byte, and reads back as each server does.
TEST_F(Catalogue, ListingIsTheStoresTextInTheEnvelope) {
  const std::string a = data("save_server", save_args(form("alpha", "stdio", R"(,"command":"a","env":{"K":"v"})")))["id"];
  const std::string b = data("save_server", save_args(form("beta", "http", R"(,"url":"https://b.example/")")))["id"];
  const auto stored = rt_.block_on(gateway_->db()->get_all_servers_json());
  ASSERT_TRUE(stored);
  EXPECT_EQ(call("get_servers"), R"({"success":true,"data":{"servers":)" + *stored + "}}");
  const auto listed = data("get_servers")["servers"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], data("get_server", R"({"id":")" + a + R"("})"));
  EXPECT_EQ(listed[1], data("get_server", R"({"id":")" + b + R"("})"));
}

TEST_F(Catalogue, EmptyIdsReachTheStoreAndAnswerNotFound) {
  auto not_found = [](std::string entity) {
    return R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":")" + entity + R"( with ID '' not found"}})";
  };
  struct Case {
    std::string command, args, reply, event;
  };
  const std::vector<Case> cases = {
      {"get_server", R"({"id":""})", not_found("Server"), ""},
      {"get_server_template_by_key", R"({"key":""})", not_found("Template"), ""},
      {"remove_server", R"({"id":""})", not_found("Server"), "server.delete.failed"},
      {"remove_client", R"({"id":""})", not_found("Client"), ""},
      {"install_connector", R"({"id":""})", not_found("Client"), ""},
      {"uninstall_connector", R"({"id":""})", not_found("Client"), ""},
      {"update_client", R"({"id":"","form":{"name":"ab"}})", not_found("Client"), ""},
      {"save_server", save_args(form("srv", "stdio", R"(,"command":"x")"), R"("id":"",)"), not_found("Server"),
       "server.update.failed"},
      // A null id is no id: a new server.
      {"save_server", save_args(form("srv", "stdio", R"(,"command":"x")"), R"("id":null,)"), "", "server.created"},
  };
  for (const auto& c : cases) {
    const auto before = events().size();
    const auto reply = call(c.command, c.args);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply) << c.command;
    } else {
      EXPECT_TRUE(reply.starts_with(R"({"success":true,"data":{"id":")")) << reply;
    }
    const auto log = events();
    EXPECT_EQ(log.size(), before + (c.event.empty() ? 0 : 1)) << c.command;
    if (!c.event.empty() && !log.empty()) {
      EXPECT_EQ(log.front().event_type, c.event) << c.command;
    }
  }
}

TEST_F(Catalogue, EventPagesAreNewestFirstAndPageByBeforeId) {
  for (int i = 0; i < 60; ++i) {
    const std::string payload = std::to_string(i);
    (void)rt_.block_on(gateway_->db()->add_system_event(cv::EventSource::System, "test.event", payload));
  }
  const auto first = data("get_system_events");
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first[0]["payload"], "59");
  const auto next = data("get_system_events", R"({"limit":20,"beforeId":")" + std::string(first[49]["id"]) + R"("})");
  ASSERT_EQ(next.size(), 10u);
  EXPECT_EQ(next[0]["payload"], "9");
  EXPECT_EQ(call("get_system_events", R"({"limit":0})"), R"({"success":true,"data":[]})");
  EXPECT_EQ(call("get_system_events", R"({"beforeId":""})"), R"({"success":true,"data":[]})");
  EXPECT_EQ(data("get_system_events", R"({"limit":-1})").size(), 60u);
}

TEST_F(Catalogue, AssociationsAreReplacedWholeAndRecorded) {
  cv::log::Capture capture;
  const std::string a = data("save_server", save_args(form("alpha", "stdio", R"(,"command":"a")")))["id"];
  const std::string b = data("save_server", save_args(form("beta", "stdio", R"(,"command":"b")")))["id"];
  write_file(home_ / ".config/Claude/claude_desktop_config.json", "{}");
  const std::string client = data("scan_clients")["clients"][0]["id"];
  const auto before = events().size();

  EXPECT_EQ(call("get_client_server_ids", R"({"id":""})"),
            R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR","validation":{"id":"Cannot be empty"}}})");
  EXPECT_EQ(call("set_client_server_ids", R"({"request":{"clientId":"","serverIds":[]}})"),
            R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR","validation":{"clientId":"Cannot be empty"}}})");
  EXPECT_TRUE(capture.contains(cv::log::Level::Warn, "system:api", "Get client server IDs failed: Client ID cannot be empty"));
  EXPECT_TRUE(capture.contains(cv::log::Level::Warn, "system:api", "Set client server IDs failed: Client ID cannot be empty"));
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(call("get_client_server_ids", R"({"id":"nobody"})"), R"({"success":true,"data":{"serverIds":[]}})");

  const std::string request = R"({"request":{"clientId":")" + client + R"(","serverIds":[")" + a + R"(",")" + b + R"("]}})";
  EXPECT_EQ(call("set_client_server_ids", request), R"({"success":true,"data":null})");
  auto ids = data("get_client_server_ids", R"({"id":")" + client + R"("})")["serverIds"];
  std::vector<std::string> got(ids.begin(), ids.end());
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // A server listed twice fails the replacement as a whole; the previous set stays.
  const auto twice = cv::json::parse(call("set_client_server_ids", R"({"request":{"clientId":")" + client +
                                                                       R"(","serverIds":[")" + a + R"(",")" + a + R"("]}})"))
                         .value();
  EXPECT_EQ(twice["error"]["code"], "DB_QUERY_ERROR");
  const std::string store_text = twice["error"]["message"];
  EXPECT_TRUE(store_text.starts_with("Failed to insert client-server association for client " + client + " server " + a))
      << store_text;
  EXPECT_EQ(data("get_client_server_ids", R"({"id":")" + client + R"("})")["serverIds"].size(), 2u);
  EXPECT_EQ(call("set_client_server_ids", R"({"request":{"clientId":"nobody","serverIds":[]}})"),
            R"({"success":true,"data":null})");

  auto log = events();
  ASSERT_EQ(log.size(), before + 3);
  EXPECT_EQ(log[2].event_type, "client.servers.updated");
  EXPECT_EQ(log[2].payload, R"({"client_id":")" + client + R"(","server_count":2,"server_ids":[")" + a + R"(",")" + b + R"("]})");
  EXPECT_EQ(log[1].event_type, "client.servers.update.failed");
  EXPECT_EQ(log[1].payload, R"({"client_id":")" + client + R"(","error":"Database: Query execution error: )" + store_text + R"("})");
  EXPECT_EQ(log[0].payload, R"({"client_id":"nobody","server_count":0,"server_ids":[]})");
}

TEST_F(Catalogue, DiscoveryValidatesTheFormBeforeConnecting) {
  struct Case {
    std::string form, validation;
  };
  const std::vector<Case> cases = {
      {form("srv", "sse", R"(,"url":"http://127.0.0.1:1/")"), R"({"transport":"Invalid transport type specified"})"},
      {form("srv", "HTTP", R"(,"url":"http://127.0.0.1:1/")"), R"({"transport":"Invalid transport type specified"})"},
      {form("srv", ""), R"({"transport":"length is lower than 1"})"},
      {form("a", "abc"), R"({"name":"length is lower than 2"})"},
      {form("srv", "http", R"(,"url":"")"), R"({"url":"URL is required for Streamable HTTP transport"})"},
      {form("srv", "http", R"(,"command":"x")"), R"({"url":"URL is required for Streamable HTTP transport"})"},
      {form("srv", "http", R"(,"url":"localhost/mcp")"), R"({"url":"Invalid URL format"})"},
      {form("srv", "http", R"(,"url":"   ")"), R"({"url":"Invalid URL format"})"},
      {form("srv", "stdio", R"(,"url":"http://h/")"), R"({"command":"Command is required for stdio transport"})"},
      // Only what a browser would not read fails here.
      {form("srv", "http", R"(,"url":"http://xn--/")"), R"({"url":"Invalid URL format"})"},
      {form("srv", "http", R"(,"url":"http://ex%ff.com/")"), R"({"url":"Invalid URL format"})"},
      {form("srv", "http", R"(,"url":"http://a\u3000b/")"), R"({"url":"Invalid URL format"})"},
      {form("srv", "http", R"(,"url":"http://a b/mcp")"), R"({"url":"Invalid URL format"})"},
  };
  for (const auto& c : cases) {
    auto reply = cv::json::parse(call("discover_resources", R"({"request":{"form":)" + c.form + "}}")).value();
    EXPECT_EQ(reply["error"]["validation"], cv::json::parse(c.validation).value()) << c.form;
  }
  // Nothing of the form beyond those rules is judged: lower-case variables and no capabilities pass.
  const auto closed = cv::json::parse(call("discover_resources",
                                           R"({"request":{"form":)" +
                                               form("srv", "http", R"(,"url":"http://127.0.0.1:1/mcp","env":{"x":""})",
                                                    kNothing) +
                                               "}}"))
                          .value();
  EXPECT_EQ(closed["error"]["code"], "CONNECTION_ERROR");
  EXPECT_TRUE(std::string(closed["error"]["message"])
                  .starts_with("Failed to connect to server: Connection error: Failed to connect over Streamable HTTP: "))
      << closed;
  auto discover_at = [&](const std::string& url) {
    const std::string request =
        R"({"request":{"form":)" + form("srv", "http", ",\"url\":" + cv::json::dump(cv::json::Value(url))) + "}}";
    return cv::json::parse(call("discover_resources", request)).value();
  };
  // Texts that pass the check reach the transport's connection attempt, not a refusal of the URL.
  for (const std::string url : {"  http://127.0.0.1:1/mcp\n", "HTTP://127.0.0.1:1/mcp", "http:127.0.0.1:1\\mcp",
                                "http://127.0.0.1:1/a b", "http://0x7f.1:1/mcp", "http://\uff11\uff12\uff17.0.0.1:1/"}) {
    const auto reply = discover_at(url);
    EXPECT_EQ(reply["error"]["code"], "CONNECTION_ERROR") << url;
    EXPECT_EQ(std::string(reply["error"]["message"]).find("URL"), std::string::npos) << url << ": " << reply;
  }
  // Any scheme passes the check; the transport then refuses what it cannot reach, in its own words.
  // Its words name no user part, query or fragment of what was typed.
  for (const std::string url : {"ftp://example.com/mcp", "ws://127.0.0.1:1/mcp", "file:///mcp", "mailto:a@b",
                                "ftp://alice:s3cret@example.com/mcp?k=s3cret#s3cret"}) {
    const auto reply = discover_at(url);
    EXPECT_EQ(reply["error"]["code"], "CONNECTION_ERROR") << url;
    const std::string message = reply["error"]["message"];
    EXPECT_NE(message.find("(http:// or https:// expected)"), std::string::npos) << url << ": " << reply;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("alice"), std::string::npos) << message;
  }
  EXPECT_TRUE(events().empty());
}

// `cvdev discover` checks only the form's own rules, so the transport is what refuses a URL. Text that
// does not read as a URL is called invalid, not a wrong scheme, and shows no more than its redaction.
TEST(CvdevDiscover, AnUnreadableUrlIsCalledInvalid) {
  struct Case {
    std::string url, ending;
  };
  const std::string withheld = "invalid URL (not shown, as it may hold credentials)";
  const std::vector<Case> cases = {
      {"http://\u0663/", withheld},
      {"http://bad host/", withheld},
      {"https://alice:s3cret@bad host/mcp?k=s3cret", withheld},
      {"https://alice:s3cret@example.com:99999/mcp?k=s3cret", "invalid URL: https://example.com"},
      {"ftp://alice:s3cret@example.com/mcp?k=s3cret",
       "unsupported URL (http:// or https:// expected): ftp://example.com/mcp"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto r = run({cvdev_path().string(), "discover", "--data-dir", dir.path().string(), "--http", c.url});
    EXPECT_EQ(r.status, 1) << c.url;
    EXPECT_TRUE(r.err.ends_with(": " + c.ending + "\n")) << c.url << ": " << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

TEST_F(Catalogue, DiscoveryOfRealServersAnswersTheirCapabilities) {
  const std::string fixture = "node " + (source_dir() / "tools/fixture_server/fixture.mjs").string();
  const std::string scenario = R"({"tools":3,"prompts":2,"resources":1,"templates":4})";
  const auto found = data("discover_resources",
                          R"({"request":{"form":)" +
                              form("fixture", "stdio",
                                   R"(,"command":)" + cv::json::dump(cv::json::Value(fixture)) +
                                       R"(,"env":{"FIXTURE_SCENARIO":)" + cv::json::dump(cv::json::Value(scenario)) + "}",
                                   kNothing) +
                              "}}")["discovered"];
  EXPECT_EQ(found["tools"].size(), 4u);  // three and the echo tool
  EXPECT_EQ(found["resourceTemplates"].size(), 4u);

  const auto everything = source_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(fs::exists(everything)) << "run npm ci in the source tree";
  const std::string command = "node " + everything.string() + " stdio";
  const auto real = data("discover_resources",
                         R"({"request":{"form":)" +
                             form("everything", "stdio", R"(,"command":)" + cv::json::dump(cv::json::Value(command)), kNothing) +
                             "}}")["discovered"];
  EXPECT_FALSE(real["tools"].empty());
  EXPECT_FALSE(real["prompts"].empty());

  // The result saves as it came back.
  const std::string saved =
      data("save_server", save_args(form("everything", "stdio", R"(,"command":)" + cv::json::dump(cv::json::Value(command)),
                                         cv::json::dump(real))))["id"];
  EXPECT_EQ(data("get_server", R"({"id":")" + saved + R"("})")["discovered"]["tools"], real["tools"]);

  const auto log = events();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].event_type, "server.discovered");
  EXPECT_EQ(log[2].payload, "Discovered 4 tools, 2 prompts, 1 resources, and 4 resource templates");
  EXPECT_EQ(log[1].event_type, "server.discovered");
  EXPECT_EQ(log[0].event_type, "server.created");
}

TEST_F(Catalogue, DiscoveryOfAHangingServerEndsItsProcessAtThirtySeconds) {
  const std::string marker = "cv-command-hang-" + std::to_string(::getpid());
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = call("discover_resources", R"({"request":{"form":)" +
                                                           form("hangs", "stdio", R"(,"command":"sleep 1000 # )" + marker + "\"",
                                                                kNothing) +
                                                           "}}");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, R"({"success":false,"error":{"code":"TIMEOUT_ERROR","message":"Discovery timed out after 30 seconds"}})");
  EXPECT_GE(took, 30s);
  EXPECT_TRUE(wait_no_process_with_marker(marker, 10s)) << "the hanging server outlived its discovery";
  const auto log = events();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event_type, "server.discovery.timeout");
  EXPECT_EQ(log[0].payload, "Discovery timed out after 30 seconds");
}

}  // namespace
}  // namespace cv::test
