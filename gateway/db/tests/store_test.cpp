// Every store operation on a real database file: main paths, stored data that
// does not read, and the mapping of failures to GatewayError.
#include "test_util.hpp"

#include <cv/log/log.hpp>
#include <cv/util/clock.hpp>
#include <cv/util/digest.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <latch>

using namespace cv::db::testing;
using cv::GatewayError;
using Kind = cv::GatewayError::Kind;

namespace {

template <class T>
GatewayError error_of(const cv::Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? GatewayError::db_query("<succeeded>") : r.error();
}

cv::ServerFormData form(std::string name, std::string transport) {
  cv::ServerFormData f;
  f.name = std::move(name);
  f.transport = std::move(transport);
  return f;
}

cv::ClientRecord client(std::string id, std::string path) {
  cv::ClientRecord c;
  c.id = std::move(id);
  c.name = "Client " + c.id;
  c.status = "Detected";
  c.config_path = std::move(path);
  c.created_at = 1734400000123.0;
  c.updated_at = 1734400000123.0;
  return c;
}

class Store : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<cv::db::CorvallenGatewayDB> db = open_store(dir.path());
  std::filesystem::path file() const { return dir.db_file(); }

  std::string add_server(const std::string& name, const std::string& transport = "stdio") {
    auto id = run(db->save_server(std::nullopt, form(name, transport)));
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or("");
  }
  void add_client(const std::string& id) {
    auto r = run(db->create_client(client(id, "/tmp/" + id + ".json")));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
  }
};

// ------------------------------------------------------------------ servers

TEST_F(Store, SaveServerInsertsUnderAFreshV4Id) {
  auto f = form("files", "stdio");
  f.command = "run files";
  f.env = cv::EnvMap{{"B", "2"}, {"A", "1"}};
  f.url = "http://127.0.0.1:1/ignored";
  f.description = "desc";
  f.template_key = "stdio-slack";
  f.discovered.tools.push_back(cv::mcp::Tool::make("echo"));
  const double before = std::floor(cv::util::now_ms());
  auto id = run(db->save_server(std::nullopt, f));
  ASSERT_TRUE(id);
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  auto rec = run(db->get_server(*id));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "files");
  EXPECT_EQ(rec->command, "run files");
  EXPECT_EQ(rec->env, (cv::EnvMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(rec->url, std::nullopt);
  EXPECT_EQ(rec->description, "desc");
  EXPECT_EQ(rec->template_key, "stdio-slack");
  EXPECT_EQ(rec->discovered, f.discovered);
  EXPECT_EQ(rec->created_at, rec->updated_at);
  EXPECT_EQ(rec->created_at, std::floor(rec->created_at));
  EXPECT_GE(rec->created_at, before);
}

TEST_F(Store, TransportDecidesWhichColumnsAreStored) {
  struct Case {
    const char* transport;
    std::optional<cv::EnvMap> env;
    std::vector<std::string> stored;  // command, env, url
  };
  const Case cases[] = {
      {"stdio", cv::EnvMap{{"K", "v"}}, {"cmd", R"({"K":"v"})", "NULL"}},
      {"stdio", cv::EnvMap{}, {"cmd", "NULL", "NULL"}},  // an empty map is stored as NULL
      {"stdio", std::nullopt, {"cmd", "NULL", "NULL"}},
      {"http", cv::EnvMap{{"K", "v"}}, {"NULL", "NULL", "http://127.0.0.1:1/mcp"}},
  };
  for (const auto& c : cases) {
    auto f = form("server", c.transport);
    f.command = "cmd";
    f.env = c.env;
    f.url = "http://127.0.0.1:1/mcp";
    auto id = run(db->save_server(std::nullopt, f));
    ASSERT_TRUE(id);
    auto stored = rows(file(), "SELECT ifnull(command, 'NULL'), ifnull(env, 'NULL'), ifnull(url, 'NULL'), discovered "
                               "FROM servers WHERE id = '" + *id + "'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(stored[0].begin(), stored[0].begin() + 3), c.stored) << c.transport;
    EXPECT_EQ(stored[0][3], R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})");
    auto rec = run(db->get_server(*id));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->env.has_value(), c.stored[1] != "NULL");
  }
}

TEST_F(Store, UpdateKeepsCreatedAtAndTheTriggerSetsWholeSeconds) {
  auto f = form("first", "stdio");
  f.template_key = "stdio-slack";
  auto id = run(db->save_server(std::nullopt, f));
  ASSERT_TRUE(id);
  auto created = run(db->get_server(*id))->created_at;
  auto again = run(db->save_server(*id, form("second", "http")));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  auto rec = run(db->get_server(*id));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "second");
  EXPECT_EQ(rec->transport, "http");
  EXPECT_EQ(rec->template_key, std::nullopt);  // overwritten with the form's absent key
  EXPECT_EQ(rec->created_at, created);
  EXPECT_EQ(std::fmod(rec->updated_at, 1000.0), 0.0);
  EXPECT_EQ(scalar(file(), "SELECT count(*) FROM servers"), "1");
}

TEST_F(Store, StoredJsonThatDoesNotReadIsSkippedOrReported) {
  struct Case {
    const char* discovered;  // nullptr: NULL
    const char* env;
    const char* error;       // nullptr: the row reads
    bool discovered_present = false;
  };
  const char* kFull = R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";
  const Case cases[] = {
      {nullptr, nullptr, nullptr},
      {"null", nullptr, nullptr},
      {" \n null\t", "null", nullptr},
      {kFull, "{}", nullptr, true},
      {"[]", nullptr, "invalid length 0, expected struct DiscoveredOnServer with 5 elements at line 1 column 2"},
      {"", nullptr, "EOF while parsing a value at line 1 column 0"},
      {"null x", nullptr, "trailing characters at line 1 column 6"},
      {nullptr, R"({"A":1})", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {nullptr, "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {nullptr, "", "EOF while parsing a value at line 1 column 0"},
      {nullptr, R"("tok-secret")", "invalid type: string, expected a map at line 1 column 12"},
      {"[]", R"({"A":1})", "invalid length 0, expected struct DiscoveredOnServer with 5 elements at line 1 column 2"},
  };
  auto sql_text = [](const char* t) { return t ? "'" + std::string(t) + "'" : std::string("NULL"); };
  std::size_t readable = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    exec(file(), "INSERT INTO servers (id, name, transport, discovered, env) VALUES ('row" + std::to_string(i) +
                     "', 'n', 'stdio', " + sql_text(cases[i].discovered) + ", " + sql_text(cases[i].env) + ")");
    readable += cases[i].error == nullptr;
  }
  cv::log::Capture logs;
  auto all = run(db->get_all_servers());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), readable);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto one = run(db->get_server("row" + std::to_string(i)));
    if (c.error) {
      EXPECT_EQ(error_of(one), GatewayError::db_conversion(c.error)) << i;
      EXPECT_TRUE(logs.contains(cv::log::Level::Warn, "system:proxy", std::string("Failed to convert server record: ") + c.error))
          << i;
    } else {
      ASSERT_TRUE(one) << i << ": " << one.error().display();
      EXPECT_EQ(one->discovered.has_value(), c.discovered_present) << i;
      EXPECT_EQ(one->env.has_value(), c.env && std::string(c.env) == "{}") << i;
    }
  }
}

// Whether a row can be read is decided once, for every path alike: a row written by another program or
// by hand, in our own form, with an item the records refuse, is left out of both listings and of a
// client's servers, and get_server refuses it with the reader's text.
TEST_F(Store, ARowThatDoesNotReadIsRefusedByEveryPath) {
  struct Case {
    const char* what;
    std::string discovered;
    std::string error;
  };
  const std::string empty_rest = R"("prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";
  const Case cases[] = {
      {"a tool without inputSchema", R"({"tools":[{"name":"no input schema"}],)" + empty_rest,
       "missing field `inputSchema` at line 1 column 36"},
      {"a resource without uri",
       R"({"tools":[],"prompts":[],"resources":[{"name":"r"}],"resourceTemplates":[],"capabilities":{}})",
       "missing field `uri` at line 1 column 50"},
      {"a prompt whose name is a number", R"({"tools":[],"prompts":[{"name":1}],)" + empty_rest.substr(13),
       "invalid type: integer `1`, expected a string at line 1 column 32"},
  };
  add_client("c1");
  const std::string readable = add_server("readable");
  std::vector<std::string> ids = {readable};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ids.push_back("bad" + std::to_string(i));
    exec(file(), "INSERT INTO servers (id, name, transport, discovered) VALUES ('" + ids.back() + "', 'n', 'stdio', '" +
                     cases[i].discovered + "')");
  }
  ASSERT_TRUE(run(db->set_client_server_ids("c1", ids)));

  cv::log::Capture logs;
  auto all = run(db->get_all_servers());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().id, readable);
  auto mine = run(db->get_servers_for_client("c1"));
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  auto listed = run(db->get_all_servers_json());
  ASSERT_TRUE(listed);
  const auto listing = cv::json::parse(*listed).value();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["id"], readable);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto one = run(db->get_server(ids[i + 1]));
    EXPECT_EQ(error_of(one), GatewayError::db_conversion(c.error)) << c.what;
    EXPECT_TRUE(logs.contains(cv::log::Level::Warn, "system:proxy", "Failed to convert server record: " + c.error))
        << c.what;
  }
}

// Discovery takes a server's answer nested as deep as any peer's text may be; what it saved must read
// back on every path, up to that same limit.
TEST_F(Store, ADiscoveryAsDeepAsAServerMaySendReadsBack) {
  // A tools/list answer holds the schema four levels down.
  const int deepest_schema = cv::json::kPeerDepth - 4;
  for (const int levels : {150, deepest_schema}) {
    SCOPED_TRACE(levels);
    std::string schema;
    for (int l = 1; l < levels; ++l) schema += R"({"items":)";
    schema += R"({"type":"string"})";
    schema += std::string(static_cast<std::size_t>(levels - 1), '}');
    const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"deep","inputSchema":)" + schema + "}]}}";
    auto message = cv::json::parse_peer(answer);
    ASSERT_TRUE(message) << message.error().to_string();
    if (levels == deepest_schema) {
      ASSERT_FALSE(cv::json::parse_peer(R"({"wrapped":)" + answer + "}")) << "one level more is refused";
    }
    auto tool = cv::json::decode_value((*message)["result"]["tools"][0], &cv::mcp::Tool::read);
    ASSERT_TRUE(tool) << tool.error();

    auto f = form("deep " + std::to_string(levels), "stdio");
    f.command = "node deep.js";
    f.discovered.tools.push_back(std::move(*tool));
    auto id = run(db->save_server(std::nullopt, f));
    ASSERT_TRUE(id) << id.error().display();
    add_client("c" + std::to_string(levels));
    ASSERT_TRUE(run(db->set_client_server_ids("c" + std::to_string(levels), {*id})));

    auto one = run(db->get_server(*id));
    ASSERT_TRUE(one) << one.error().display();
    ASSERT_EQ(one->discovered->tools.size(), 1u);
    EXPECT_EQ(one->discovered->tools[0].to_json(), f.discovered.tools[0].to_json());
    auto all = run(db->get_all_servers());
    ASSERT_TRUE(all);
    EXPECT_EQ(std::ranges::count(*all, *id, &cv::ServerRecord::id), 1);
    auto mine = run(db->get_servers_for_client("c" + std::to_string(levels)));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->size(), 1u);
    auto listed = run(db->get_all_servers_json());
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find(R"("id":")" + *id + '"'), std::string::npos);
    EXPECT_NE(listed->find(schema), std::string::npos);
  }
}

// The listing is written straight from the stored text. It must give the bytes the records give
// when written out, whatever the stored JSON looks like: our own writer's form is copied, anything
// else (written by hand or by an older build) goes through the records, and rows that do not read
// are left out of both.
TEST_F(Store, ListingTextIsTheRecordsWrittenOut) {
  std::ifstream in(CV_SOURCE_DIR "/bench/catalogue/everything_discovery.json", std::ios::binary);
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(recorded.empty());

  auto full = form("caf\xC3\xA9 \"quoted\" \\ \xF0\x9F\x98\x80", "stdio");
  full.command = "node \"/opt/a b/s.js\"\t--flag\n\x01";
  full.env = cv::EnvMap{{"Z_LAST", "z"}, {"API_KEY", "sk-\xE2\x9C\x93\"\\"}, {"a_lower", ""}, {"\x7F", "del"}};
  full.description = "line one\nline two \u00e9\u4e2d";
  full.template_key = "stdio-slack";
  full.discovered = cv::DiscoveredOnServer::from_json_text(recorded).value();
  auto saved = run(db->save_server(std::nullopt, full));
  ASSERT_TRUE(saved) << saved.error().display();
  auto remote = form("remote", "http");
  remote.url = "https://example.test/mcp?a=1&b=%20";
  remote.env = cv::EnvMap{};  // empty: stored as NULL
  ASSERT_TRUE(run(db->save_server(std::nullopt, remote)));
  ASSERT_TRUE(run(db->save_server(std::nullopt, form("bare", "stdio"))));

  struct Row {
    const char* discovered;  // nullptr: NULL
    const char* env;
  };
  const Row rows_by_hand[] = {
      {nullptr, nullptr},
      {"null", "null"},
      {" null ", "{}"},
      // Pretty, members out of order, an extra member, escapes and numbers the writer puts otherwise.
      {R"({ "capabilities": {"tools": {"listChanged": true}, "logging": {}},
           "tools": [{"name": "a\/b \u00e9", "inputSchema": {"type": "object", "maximum": 1E2, "x": 1.50}}],
           "prompts": [], "resources": [], "resourceTemplates": [], "extra": 1 })",
       R"({"B":"2","A":"1","A":"3"})"},
      {R"([[{"inputSchema":{"type":"object"},"name":"t"}],[],[],[],{}])", R"({"K":"\u0041"})"},
      {R"({"tools":[],"prompts":[{"name":"p","name":"q"}],"resources":[],"resourceTemplates":[],"capabilities":{}})",
       nullptr},
      // Our own form with a number and a time the writer puts in a longer way.
      {R"({"tools":[{"inputSchema":{"maximum":-0.0,"type":"object"},"name":"t"}],"prompts":[],"resources":[],)"
       R"("resourceTemplates":[],"capabilities":{"experimental":{"n":18446744073709551615}}})",
       R"({"A":"\u001f\n"})"},
      // Rows that do not read are left out.
      {"{", nullptr},
      {nullptr, R"({"A":1})"},
  };
  auto sql_text = [](const char* t) {
    if (!t) return std::string("NULL");
    std::string quoted = "'";
    for (const char* p = t; *p; ++p) quoted += *p == '\'' ? std::string("''") : std::string(1, *p);
    return quoted + "'";
  };
  for (std::size_t i = 0; i < std::size(rows_by_hand); ++i) {
    exec(file(), "INSERT INTO servers (id, name, transport, command, discovered, env, created_at, updated_at) "
                 "VALUES ('hand" + std::to_string(i) + "', 'n', 'stdio', 'c', " + sql_text(rows_by_hand[i].discovered) +
                     ", " + sql_text(rows_by_hand[i].env) + ", 1734400000123.5, 1e20)");
  }

  auto records = run(db->get_all_servers());
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 3 + std::size(rows_by_hand) - 3);  // the repeated prompt name and the last two
  cv::json::Ordered written = cv::json::Ordered::array();
  for (const auto& r : *records) written.push_back(cv::to_json(r));
  auto text = run(db->get_all_servers_json());
  ASSERT_TRUE(text);
  const std::string expected = cv::json::dump(written);
  const auto differ = std::mismatch(text->begin(), text->end(), expected.begin(), expected.end());
  EXPECT_EQ(*text, expected) << "from byte " << differ.first - text->begin() << ": "
                             << std::string(differ.first, text->end()).substr(0, 200);
  // The real discovery is copied as stored, not written again.
  EXPECT_NE(text->find(recorded.substr(0, recorded.find_last_not_of('\n') + 1)), std::string::npos);
}

TEST_F(Store, EmptyListingText) { EXPECT_EQ(run(db->get_all_servers_json()).value(), "[]"); }

// A column that cannot be read as its type (unlike bad JSON) fails the whole read.
TEST_F(Store, ColumnsThatCannotBeDecodedFailTheWholeRead) {
  struct Case {
    const char* insert;
    std::function<GatewayError()> read;
    std::string text;
  };
  const std::string bad_utf8 = "invalid utf-8 sequence";
  const Case cases[] = {
      {"INSERT INTO servers (id, name, transport) VALUES ('s1', CAST(x'6fff' AS TEXT), 'stdio')",
       [&] { return error_of(run(db->get_all_servers())); },
       "Failed to fetch servers: error occurred while decoding column \"name\": " + bad_utf8},
      {"INSERT INTO clients (id, name, config_path) VALUES ('c1', x'00ff', '/p')",
       [&] { return error_of(run(db->get_clients())); },
       "Failed to fetch clients: error occurred while decoding column \"name\": mismatched types; the value is not TEXT"},
      {"INSERT INTO system_events (id, source, event_type, payload) VALUES ('e1', 'System', 't', CAST(x'ff' AS TEXT))",
       [&] { return error_of(run(db->get_system_events(std::nullopt, std::nullopt))); },
       "Failed to fetch system events: error occurred while decoding column \"payload\": " + bad_utf8},
  };
  for (const auto& c : cases) {
    exec(file(), c.insert);
    EXPECT_EQ(c.read(), GatewayError::db_query(c.text)) << c.insert;
  }
  // The other rows of the tables stay as they were.
  EXPECT_EQ(scalar(file(), "SELECT count(*) FROM servers") + scalar(file(), "SELECT count(*) FROM clients"), "11");
}

// Rows are converted while the listing is read; a row skipped for its JSON is reported only when
// the listing as a whole succeeds.
TEST_F(Store, FailedListingReportsNoSkippedRows) {
  exec(file(), "INSERT INTO servers (id, name, transport, discovered) VALUES ('a1', 'n', 'stdio', '[]')");
  exec(file(), "INSERT INTO servers (id, name, transport) VALUES ('z9', CAST(x'6fff' AS TEXT), 'stdio')");
  cv::log::Capture logs;
  EXPECT_EQ(error_of(run(db->get_all_servers())),
            GatewayError::db_query("Failed to fetch servers: error occurred while decoding column \"name\": "
                                   "invalid utf-8 sequence"));
  EXPECT_FALSE(logs.contains(cv::log::Level::Warn, "system:proxy", "Failed to convert server record"));
  exec(file(), "DELETE FROM servers WHERE id = 'z9'");
  EXPECT_EQ(run(db->get_all_servers()).value().size(), 0u);
  EXPECT_TRUE(logs.contains(cv::log::Level::Warn, "system:proxy",
                            "Failed to convert server record: invalid length 0, expected struct DiscoveredOnServer "
                            "with 5 elements at line 1 column 2"));
}

TEST_F(Store, RemoveServerTakesItsAssociationsOrNothing) {
  auto a = add_server("a"), b = add_server("b");
  add_client("c1");
  ASSERT_TRUE(run(db->set_client_server_ids("c1", {a, b})));
  ASSERT_TRUE(run(db->remove_server(a)));
  EXPECT_EQ(run(db->get_client_server_ids("c1")).value(), std::vector<std::string>{b});
  EXPECT_EQ(error_of(run(db->remove_server(a))), GatewayError::db_not_found("Server", a));
  EXPECT_EQ(scalar(file(), "SELECT count(*) FROM client_servers"), "1");
}

TEST_F(Store, ServersForClientFollowTheAssociations) {
  auto a = add_server("a");
  add_server("b");
  add_client("c1");
  ASSERT_TRUE(run(db->set_client_server_ids("c1", {a})));
  auto mine = run(db->get_servers_for_client("c1"));
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].id, a);
  EXPECT_EQ(run(db->get_servers_for_client("nobody")).value().size(), 0u);
  EXPECT_EQ(run(db->get_all_servers()).value().size(), 2u);
}

// ---------------------------------------------------- clients and templates

TEST_F(Store, ClientsRoundTripAndUpdatesMoveUpdatedAtToWholeSeconds) {
  auto c = client("c1", "/home/u/.config/Claude/claude_desktop_config.json");
  c.template_key = "claude_linux";
  ASSERT_TRUE(run(db->create_client(c)));
  EXPECT_EQ(run(db->get_client("c1")).value(), c);
  EXPECT_EQ(run(db->get_clients()).value(), std::vector<cv::ClientRecord>{c});

  ASSERT_TRUE(run(db->update_client("c1", c.name)));  // same name still counts as changed
  ASSERT_TRUE(run(db->update_client_status("c1", "Configured")));
  auto after = run(db->get_client("c1")).value();
  EXPECT_EQ(after.status, "Configured");
  EXPECT_EQ(after.created_at, c.created_at);
  EXPECT_EQ(std::fmod(after.updated_at, 1000.0), 0.0);

  auto s = add_server("s");
  ASSERT_TRUE(run(db->set_client_server_ids("c1", {s})));
  ASSERT_TRUE(run(db->remove_client("c1")));
  EXPECT_EQ(scalar(file(), "SELECT count(*) FROM client_servers"), "0");
  EXPECT_EQ(error_of(run(db->remove_client("c1"))), GatewayError::db_not_found("Client", "c1"));
}

TEST_F(Store, TemplatesAreReadAsSeeded) {
  auto linux = run(db->get_client_templates("linux"));
  ASSERT_TRUE(linux);
  std::vector<std::string> keys;
  for (const auto& t : *linux) keys.push_back(t.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cline_linux", "cline-insiders_linux", "claude_linux", "roo_code_linux"}));
  EXPECT_EQ((*linux)[2], (cv::ClientTemplateRecord{"claude_linux", "Claude Desktop",
                                                    "{home}/.config/Claude/claude_desktop_config.json", "linux"}));
  EXPECT_EQ(run(db->get_client_templates("Linux")).value().size(), 0u);

  auto servers = run(db->get_server_templates());
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].name, "Sequential Thinking");
  EXPECT_EQ((*servers)[1], (cv::ServerTemplateRecord{"stdio-slack", "Slack Integration",
                                                      "Connect to Slack channels and interact with messages.", "stdio",
                                                      "npx -y @modelcontextprotocol/server-slack",
                                                      R"({"SLACK_BOT_TOKEN":"xoxb-your-bot-token","SLACK_TEAM_ID":"T01234567"})",
                                                      std::nullopt}));
  EXPECT_EQ(run(db->get_server_template_by_key("stdio-slack")).value(), (*servers)[1]);
}

// ------------------------------------------------------------- associations

TEST_F(Store, AssociationListsAreReplacedWholeOrNotAtAll) {
  auto a = add_server("a"), b = add_server("b");
  add_client("c1");
  ASSERT_TRUE(run(db->set_client_server_ids("c1", {a, b})));
  auto ids = run(db->get_client_server_ids("c1")).value();
  std::sort(ids.begin(), ids.end());
  auto want = std::vector<std::string>{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // A failing list leaves the previous one in place.
  auto dup = run(db->set_client_server_ids("c1", {b, b}));
  EXPECT_EQ(error_of(dup).kind(), Kind::DbQuery);
  EXPECT_EQ(error_of(dup).text(), "Failed to insert client-server association for client c1 server " + b +
                                      ": UNIQUE constraint failed: client_servers.client_id, client_servers.server_id");
  auto unknown = run(db->set_client_server_ids("c1", {a, "no-such-server"}));
  EXPECT_EQ(error_of(unknown),
            GatewayError::db_query("Failed to insert client-server association for client c1 server no-such-server: "
                                   "FOREIGN KEY constraint failed"));
  EXPECT_EQ(run(db->get_client_server_ids("c1")).value().size(), 2u);

  ASSERT_TRUE(run(db->set_client_server_ids("c1", {})));
  EXPECT_EQ(run(db->get_client_server_ids("c1")).value().size(), 0u);
  EXPECT_TRUE(run(db->set_client_server_ids("no-such-client", {})));
}

// ------------------------------------------------------------------- events

TEST_F(Store, EventsPageNewestFirst) {
  std::vector<std::string> added;
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(run(db->add_system_event(cv::EventSource::Gateway, "t." + std::to_string(i),
                                         i % 2 ? std::optional<std::string>("p") : std::nullopt)));
  auto all = run(db->get_system_events(-1, std::nullopt)).value();
  ASSERT_EQ(all.size(), 60u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].event_type, "t." + std::to_string(59 - i));  // reverse order of addition
    EXPECT_EQ(all[i].payload.has_value(), (59 - i) % 2 == 1);
    EXPECT_EQ(all[i].id.size(), 36u);
    EXPECT_EQ(all[i].id[14], '7');
    if (i) {
      EXPECT_LT(all[i].id, all[i - 1].id);
    }
  }

  struct Case {
    std::optional<std::int64_t> limit;
    std::optional<std::string> before;
    std::size_t count;
    std::size_t first;  // index into `all` of the first event returned
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 50, 0},
      {0, std::nullopt, 0, 0},
      {-1, std::nullopt, 60, 0},
      {-7, std::nullopt, 60, 0},
      {1, std::nullopt, 1, 0},
      {1000, std::nullopt, 60, 0},
      {std::nullopt, all[49].id, 10, 50},  // strictly older than the 50th
      {5, all[0].id, 5, 1},
      {std::nullopt, std::string("g"), 50, 0},  // above every id text
      {std::nullopt, std::string("0"), 0, 0},
  };
  for (const auto& c : cases) {
    auto page = run(db->get_system_events(c.limit, c.before));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), c.count) << c.limit.value_or(999) << " " << c.before.value_or("-");
    for (std::size_t i = 0; i < page->size(); ++i) EXPECT_EQ((*page)[i], all[c.first + i]);
  }
}

TEST_F(Store, AnUnreadableEventFailsThePageAndIsLogged) {
  ASSERT_TRUE(run(db->add_system_event(cv::EventSource::Desktop, "fine", std::nullopt)));
  exec(file(), "PRAGMA ignore_check_constraints = ON; "
               "INSERT INTO system_events (id, source, event_type) VALUES ('0', 'Bogus', 'outside edit')");
  cv::log::Capture logs;
  const std::string text =
      "Failed to fetch system events: error occurred while decoding column \"source\": invalid value \"Bogus\" for enum EventSource";
  EXPECT_EQ(error_of(run(db->get_system_events(std::nullopt, std::nullopt))), GatewayError::db_query(text));
  EXPECT_TRUE(logs.contains(cv::log::Level::Error, "system:db:event", text));
  EXPECT_EQ(run(db->get_system_events(std::nullopt, std::string("0"))).value().size(), 0u);  // pages without it read
}

// Many tasks writing at once: SQLite serialises the writers, and none fails with a busy error.
TEST_F(Store, ConcurrentWritersAllSucceed) {
  constexpr int kTasks = 8, kEach = 15;
  std::vector<std::string> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(add_server("s" + std::to_string(i)));
  for (int k = 0; k < kTasks; ++k) add_client(std::string("c") + std::to_string(k));
  std::latch done(kTasks);
  std::atomic<int> failures{0};
  auto worker = [](std::shared_ptr<cv::db::CorvallenGatewayDB> db, int k, std::vector<std::string> servers,
                   std::latch& done, std::atomic<int>& failures) -> cv::async::Task<void> {
    const std::string client_id = std::string("c") + std::to_string(k);
    for (int i = 0; i < kEach; ++i) {
      std::vector<std::string> ids(servers.begin(), servers.begin() + 1 + (i % servers.size()));
      auto set = co_await db->set_client_server_ids(client_id, std::move(ids));
      auto event = co_await db->add_system_event(cv::EventSource::Gateway, "load", std::nullopt);
      auto saved = co_await db->save_server(std::nullopt, form("n", "stdio"));
      auto listed = co_await db->get_all_servers();
      if (!set || !event || !saved || !listed) ++failures;
    }
    done.count_down();
  };
  for (int k = 0; k < kTasks; ++k)
    boost::asio::co_spawn(runtime().executor(), worker(db, k, servers, done, failures), boost::asio::detached);
  done.wait();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar(file(), "SELECT count(*) FROM system_events"), std::to_string(kTasks * kEach));
  EXPECT_EQ(scalar(file(), "SELECT count(*) FROM servers"), std::to_string(3 + kTasks * kEach));
  EXPECT_EQ(scalar(file(), "SELECT count(*) FROM client_servers"), std::to_string(kTasks * 3));  // last list: all 3
}

// ----------------------------------------------------------- error mapping

// Each failure reaches the caller as the GatewayError variant and text that callers map.
TEST_F(Store, FailuresMapToTheirErrors) {
  add_client("c1");
  auto bad_env = form("x", "stdio");
  bad_env.env = cv::EnvMap{{"K", "\xff"}};
  auto bad_check = form("x", "sse");
  auto bad_template = form("x", "stdio");
  bad_template.template_key = "nope";
  auto bad_status = client("c9", "/tmp/c9.json");
  bad_status.status = "Bogus";
  auto bad_client_template = client("c9", "/tmp/c9.json");
  bad_client_template.template_key = "nope";
  const std::string kStatusCheck = "CHECK constraint failed: status IN ('Detected', 'Configured', 'Error')";

  struct Case {
    const char* name;
    std::function<cv::Result<void>()> op;
    Kind kind;
    std::string text;  // a regular expression over text(), or entity/field/value for the Db* records
  };
  auto drop = [](auto r) -> cv::Result<void> {
    if (!r) return cv::Unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"insert with a transport the schema refuses", [&] { return drop(run(db->save_server(std::nullopt, bad_check))); },
       Kind::DbQuery, "Failed to create server [0-9a-f-]{36}: CHECK constraint failed: transport IN \\('stdio', 'http'\\)"},
      {"insert naming no template", [&] { return drop(run(db->save_server(std::nullopt, bad_template))); },
       Kind::DbQuery, "Failed to create server [0-9a-f-]{36}: FOREIGN KEY constraint failed"},
      {"insert with a name that is not UTF-8", [&] { return drop(run(db->save_server(std::nullopt, form("\xc3", "stdio")))); },
       Kind::DbQuery, "Failed to create server [0-9a-f-]{36}: parameter 2 is not valid UTF-8 text"},
      {"env that is not UTF-8", [&] { return drop(run(db->save_server(std::nullopt, bad_env))); }, Kind::DbConversion,
       "Failed to serialize env: a text is not valid UTF-8"},
      {"update of an unknown server", [&] { return drop(run(db->save_server("s0", form("x", "stdio")))); },
       Kind::DbNotFound, "Server|s0"},
      {"update with a transport the schema refuses", [&] {
         auto id = add_server("y");
         return drop(run(db->save_server(id, bad_check)));
       },
       Kind::DbQuery, "Failed to update server [0-9a-f-]{36}: CHECK constraint failed: transport IN \\('stdio', 'http'\\)"},
      {"get of an unknown server", [&] { return drop(run(db->get_server("s0"))); }, Kind::DbNotFound, "Server|s0"},
      {"client id taken", [&] { return run(db->create_client(client("c1", "/tmp/other.json"))); }, Kind::DbDuplicate,
       "Client|id|c1"},
      {"client config path taken", [&] { return run(db->create_client(client("c9", "/tmp/c1.json"))); },
       Kind::DbDuplicate, "Client|id|c9"},
      {"client status the schema refuses", [&] { return run(db->create_client(bad_status)); }, Kind::DbQuery,
       "Failed to create client c9: " + kStatusCheck.substr(0, 23) + ".*"},
      {"client naming no template", [&] { return run(db->create_client(bad_client_template)); }, Kind::DbQuery,
       "Failed to create client c9: FOREIGN KEY constraint failed"},
      {"status the schema refuses", [&] { return run(db->update_client_status("c1", "Bogus")); }, Kind::DbQuery,
       "Failed to update client c1 status: CHECK constraint failed: .*"},
      {"status of an unknown client", [&] { return run(db->update_client_status("c0", "Error")); }, Kind::DbNotFound,
       "Client|c0"},
      {"rename of an unknown client", [&] { return run(db->update_client("c0", "n")); }, Kind::DbNotFound, "Client|c0"},
      {"rename to a name that is not UTF-8", [&] { return run(db->update_client("c1", "\xff")); }, Kind::DbQuery,
       "Failed to update client c1: parameter 1 is not valid UTF-8 text"},
      {"get of an unknown client", [&] { return drop(run(db->get_client("c0"))); }, Kind::DbNotFound, "Client|c0"},
      {"unknown server template", [&] { return drop(run(db->get_server_template_by_key("k0"))); }, Kind::DbNotFound,
       "Template|k0"},
      {"event type that is not UTF-8",
       [&] { return run(db->add_system_event(cv::EventSource::System, "\xfe", std::nullopt)); }, Kind::DbQuery,
       "Failed to add system event: parameter 3 is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    const auto& e = r.error();
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.display();
    if (c.kind == Kind::DbNotFound)
      EXPECT_EQ(e.entity_type() + "|" + e.id(), c.text) << c.name;
    else if (c.kind == Kind::DbDuplicate)
      EXPECT_EQ(e.entity_type() + "|" + e.field() + "|" + e.value(), c.text) << c.name;
    else
      EXPECT_THAT(e.text(), ::testing::MatchesRegex(c.text)) << c.name;
  }
  EXPECT_EQ(run(db->get_client("c1")).value().status, "Detected");  // refused updates changed nothing
}

// A pool that cannot hand out a connection fails every operation with its own text.
TEST_F(Store, PoolFailuresCarryTheOperationsText) {
  auto pool = cv::sql::Pool::create([&] {
    cv::sql::PoolOptions o;
    o.connect.path = file();
    return o;
  }());
  pool.close();
  cv::db::CorvallenSqlStore closed(pool);
  const std::string why = ": attempted to acquire a connection on a closed pool";
  const std::string url_key = cv::util::sha256_hex("http://127.0.0.1:1/mcp");
  auto drop = [](auto r) -> cv::Result<void> {
    if (!r) return cv::Unexpected(r.error());
    return {};
  };
  cv::log::Capture logs;
  struct Case {
    std::function<cv::Result<void>()> op;
    GatewayError expected;
  };
  const Case cases[] = {
      {[&] { return drop(run(closed.get_all_servers())); }, GatewayError::db_query("Failed to fetch servers" + why)},
      {[&] { return drop(run(closed.get_all_servers_json())); }, GatewayError::db_query("Failed to fetch servers" + why)},
      {[&] { return drop(run(closed.get_servers_for_client("c"))); }, GatewayError::db_query("Failed to fetch servers for client c" + why)},
      {[&] { return drop(run(closed.get_server("s"))); }, GatewayError::db_query("Failed to fetch server s" + why)},
      {[&] { return run(closed.remove_server("s")); }, GatewayError::db_transaction("Failed to start transaction" + why)},
      {[&] { return drop(run(closed.save_server("s", form("n", "stdio")))); }, GatewayError::db_query("Failed to update server s" + why)},
      {[&] { return drop(run(closed.get_clients())); }, GatewayError::db_query("Failed to fetch clients" + why)},
      {[&] { return drop(run(closed.get_client("c"))); }, GatewayError::db_query("Failed to fetch client c" + why)},
      {[&] { return drop(run(closed.get_client_templates("linux"))); }, GatewayError::db_query("Failed to fetch client templates for OS linux" + why)},
      {[&] { return run(closed.remove_client("c")); }, GatewayError::db_query("Failed to remove client c" + why)},
      {[&] { return run(closed.update_client("c", "n")); }, GatewayError::db_query("Failed to update client c" + why)},
      {[&] { return run(closed.create_client(client("c", "/p"))); }, GatewayError::db_query("Failed to create client c" + why)},
      {[&] { return run(closed.update_client_status("c", "Error")); }, GatewayError::db_query("Failed to update client c status" + why)},
      {[&] { return drop(run(closed.get_client_server_ids("c"))); }, GatewayError::db_query("Failed to fetch server IDs for client c" + why)},
      {[&] { return run(closed.set_client_server_ids("c", {})); }, GatewayError::db_transaction("Failed to start transaction" + why)},
      {[&] { return drop(run(closed.get_system_events(std::nullopt, std::nullopt))); }, GatewayError::db_query("Failed to fetch system events" + why)},
      {[&] { return run(closed.add_system_event(cv::EventSource::System, "t", std::nullopt)); }, GatewayError::db_query("Failed to add system event" + why)},
      {[&] { return drop(run(closed.get_server_templates())); }, GatewayError::db_query("Failed to fetch server templates" + why)},
      {[&] { return drop(run(closed.get_server_template_by_key("k"))); }, GatewayError::db_query("Failed to fetch server template with key k" + why)},
      {[&] { return drop(run(closed.get_oauth_credentials("k"))); }, GatewayError::db_query("Failed to load OAuth credentials for k" + why)},
      {[&] { return run(closed.save_oauth_credentials("http://127.0.0.1:1/mcp", {})); }, GatewayError::db_query("Failed to save OAuth credentials for " + url_key + why)},
      {[&] { return run(closed.delete_oauth_credentials("k")); }, GatewayError::db_query("Failed to delete OAuth credentials for k" + why)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.op()), c.expected) << c.expected.display();
  EXPECT_TRUE(logs.contains(cv::log::Level::Error, "system:db:event", "Failed to add system event" + why));
  EXPECT_TRUE(logs.contains(cv::log::Level::Error, "system:db:event", "Failed to fetch system events" + why));
}

// Every connection leased out: a call waits for the acquire time-out, then fails as a query error.
TEST_F(Store, AcquireTimeOutFailsTheCall) {
  cv::sql::PoolOptions o;
  o.connect.path = file();
  o.max_connections = 1;
  o.acquire_timeout = std::chrono::milliseconds(150);
  auto pool = cv::sql::Pool::create(o);
  cv::db::CorvallenSqlStore store(pool);
  auto held = run(pool.acquire());
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of(run(store.get_all_servers())),
            GatewayError::db_query("Failed to fetch servers: pool timed out while waiting for an open connection"));
  held->release();
  EXPECT_TRUE(run(store.get_all_servers()));
}

}  // namespace
