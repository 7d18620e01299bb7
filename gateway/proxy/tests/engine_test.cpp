// The proxy engine end to end: a real SQLite store, real upstream MCP servers as
// child processes (the fixture server, server-everything) or over Streamable HTTP,
// and a connector side made of the real bounded queue with a draining writer.
#include <cv/async/async.hpp>
#include <cv/async/runtime.hpp>
#include <cv/gateway/api/rest_ws_client.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/proxy/manager.hpp>
#include <cv/log/log.hpp>
#include <cv/types/forms.hpp>
#include <cv/types/records.hpp>

#include <cv/testing/mcp.hpp>
#include <cv/testing/wait.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>

namespace {

using namespace std::chrono_literals;
using cv::json::Value;
using cv::proxy::ProxyManager;
using cv::proxy::ProxyOptions;
namespace support = cv::mcp::test;

// For literals and for replies that must be JSON. The strings "(nothing)" and "GatewayError: ..."
// that ask() can return are not, so tests expecting those compare the text directly.
Value J(std::string_view text) { return Value::parse(text); }

// What the connector receives: everything the connection's writer takes off the queue.
class Inbox {
 public:
  // Called by drain() on a thread of the runtime while the test thread waits or reads, hence the
  // lock around the list.
  void push(const std::string& text) {
    std::lock_guard lk(lock_);
    texts_.push_back(text);
    changed_.notify_all();
  }
  // `done` runs with lock_ held, so it must work on the list it is given; calling texts() from
  // inside would lock the same mutex again. Returns false if the condition still does not hold
  // when the limit has passed.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(lock_);
    return changed_.wait_for(lk, limit, [&] { return done(texts_); });
  }
  // Compares whole messages, so the expected text must match down to the order of its members.
  bool wait_for_text(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return wait([&](const auto& all) { return std::find(all.begin(), all.end(), text) != all.end(); }, limit);
  }
  // A copy, so the caller can go through it while further messages arrive.
  std::vector<std::string> texts() const {
    std::lock_guard lk(lock_);
    return texts_;
  }
  // Keeps the order of arrival. Messages without a method count as having an empty one and are
  // left out for the names used here.
  std::vector<Value> with_method(const std::string& method) const {
    std::vector<Value> out;
    for (const auto& t : texts()) {
      auto v = J(t);
      if (v.value("method", "") == method) out.push_back(std::move(v));
    }
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

struct Connection {
  std::shared_ptr<cv::api::RestWsClient> client;
  // Shared with the drain() coroutine, which keeps pushing into it even if this struct is gone.
  std::shared_ptr<Inbox> inbox;
  // Passed along with each message. A "client_id" in it selects that client's servers.
  std::map<std::string, Value> query;
  const std::string& id() const { return client->connection_id(); }
};

// Both arguments are taken by value, so the coroutine's frame owns the queue's receiving end and a
// share of the inbox. It ends when the queue yields nothing more; an exception ends it too, and
// the texts pushed so far remain.
cv::async::Task<void> drain(cv::async::Receiver<std::string> queue, std::shared_ptr<Inbox> inbox) {
  try {
    while (auto text = co_await queue.receive()) inbox->push(*text);
  } catch (const std::exception&) {
  }
}

// A fixture server record whose stored discovery lists exactly what the fixture serves.
struct Fixture {
  // Used twice by add_fixture(): it scripts the process and it fills the stored discovery.
  Value scenario;
  std::map<std::string, std::string> extra_env = {};
};

// The least a tool entry needs in these tests: a name and a schema that accepts an object.
Value tool_json(const std::string& name) { return Value{{"name", name}, {"inputSchema", {{"type", "object"}}}}; }

// The names matter to the fixture: echo returns the params it received, dump reports on its own
// process, emit writes the given messages, set_tools replaces its tool list, fail answers with a
// scripted error and crash ends the process during the call.
Value standard_scenario(std::vector<std::string> tools = {"echo", "dump", "emit", "set_tools", "fail", "crash"}) {
  Value s = Value::object();
  s["tools"] = Value::array();
  for (const auto& t : tools) s["tools"].push_back(tool_json(t));
  s["prompts"] = J(R"([{"name":"prompt0","arguments":[{"name":"topic"}]}])");
  s["resources"] = J(R"([{"uri":"fixture://r/0","name":"r0","mimeType":"text/plain"}])");
  s["templates"] = J(R"([{"uriTemplate":"fixture://t/0/{id}","name":"t0"}])");
  return s;
}

// Turns a scenario into the discovery record kept in the store, where "templates" becomes
// "resourceTemplates". Lists the scenario lacks become empty, so a test may name just the tools it
// needs.
cv::DiscoveredOnServer discovered_of(const Value& scenario) {
  Value d = {{"tools", scenario.value("tools", Value::array())},
             {"prompts", scenario.value("prompts", Value::array())},
             {"resources", scenario.value("resources", Value::array())},
             {"resourceTemplates", scenario.value("templates", Value::array())},
             {"capabilities", Value::object()}};
  auto r = cv::DiscoveredOnServer::from_json(d);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

// A complete proxy over a database in a directory of its own. The helpers block the calling thread
// until the runtime has finished the work, so they belong on the test thread; a coroutine on the
// runtime goes through manager() instead and awaits.
class Engine {
 public:
  explicit Engine(ProxyOptions options = {}) {
    // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/cv-proxy-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    auto store = runtime_.block_on(cv::db::setup::setup_database(dir_));
    // Set-up failures are thrown, because gtest's ASSERT macros cannot be used in a constructor or
    // in a function that returns a value.
    if (!store) throw std::runtime_error(store.error());
    store_ = *store;
    manager_ = std::make_unique<ProxyManager>(store_, options);
  }
  ~Engine() {
    // The order matters: the manager goes while the runtime still runs, then the runtime stops,
    // and the directory with the database is removed after that.
    manager_.reset();
    runtime_.stop();
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  cv::async::Runtime& runtime() { return runtime_; }
  ProxyManager& manager() { return *manager_; }
  const std::filesystem::path& dir() const { return dir_; }

  std::string add_server(cv::ServerFormData form) {
    // Passing no id makes the store create a record and choose the id. Tests need that id, since
    // it prefixes the tool names of a server whose bare names are taken.
    auto id = runtime_.block_on(store_->save_server(std::nullopt, std::move(form)));
    if (!id) throw std::runtime_error(id.error().display());
    return *id;
  }
  std::string add_fixture(const Fixture& f, const std::string& name = "fixture") {
    cv::ServerFormData form;
    form.name = name;
    form.transport = "stdio";
    form.command = support::fixture_command();
    // The scenario travels to the fixture process through its environment.
    auto env = support::scenario(f.scenario);
    // insert() keeps entries that are already there, so extra_env can add variables but not
    // replace the scenario's own.
    env.insert(f.extra_env.begin(), f.extra_env.end());
    form.env = env;
    // Taken from the same scenario, so the proxy's registry starts out in line with what the
    // process serves.
    form.discovered = discovered_of(f.scenario);
    return add_server(std::move(form));
  }
  // Only stores a record: the server behind `url` must have been started by the test. The scenario
  // serves for the stored discovery and does not change what that server does.
  std::string add_http_server(const std::string& url, const Value& scenario) {
    cv::ServerFormData form;
    form.name = "remote";
    form.transport = "http";
    form.url = url;
    form.discovered = discovered_of(scenario);
    return add_server(std::move(form));
  }
  // Creates the client and then sets its servers, so it is meant to be called once for each client
  // id in an engine.
  void associate(const std::string& client_id, const std::vector<std::string>& server_ids) {
    cv::ClientRecord client{.id = client_id, .name = "client " + client_id, .status = "Detected",
                            .config_path = "/tmp/" + client_id + ".json"};
    auto created = runtime_.block_on(store_->create_client(client));
    if (!created) throw std::runtime_error(created.error().display());
    auto set = runtime_.block_on(store_->set_client_server_ids(client_id, server_ids));
    if (!set) throw std::runtime_error(set.error().display());
  }

  // A connection whose writer drains the queue; or, with `writer_gone`, one whose writer has ended.
  Connection connect(std::optional<std::string> client_id = std::nullopt, bool writer_gone = false) {
    // Shared by all engines in the test process, so no two connections get the same id. The id
    // matters because the manager keeps its proxies by connection.
    static std::atomic<std::uint64_t> next{1};
    // Uses the capacity of the real client, so that a slow or missing reader is felt upstream just
    // as it would be in the gateway.
    auto [tx, rx] = cv::async::make_channel<std::string>(runtime_.executor(), cv::api::RestWsClient::kQueueCapacity);
    Connection c{std::make_shared<cv::api::RestWsClient>("rest-ws-" + std::to_string(next++), std::move(tx)),
                 std::make_shared<Inbox>(), {}};
    // Without a client id the proxy is given every server in the store; with one, those set by
    // associate().
    if (client_id) c.query["client_id"] = *client_id;
    // With the receiving end closed, later sends fail. drain() is not started, so the inbox of
    // such a connection stays empty.
    if (writer_gone) rx.close();
    else
      boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()), drain(std::move(rx), c.inbox),
                            boost::asio::detached);
    return c;
  }

  // Three outcomes: a GatewayError, success without a reply, as for a notification, and success
  // with the JSON to send back.
  cv::Result<std::optional<Value>> send(const Connection& c, Value message) {
    return runtime_.block_on(manager_->handle_message(std::move(message), c.query, c.client));
  }
  // The reply text of a request that must be answered.
  std::string ask(const Connection& c, std::string_view message) {
    // Folds the three outcomes into one string, so a table can hold the expected text whatever the
    // kind: "GatewayError: ..." for a failure, "(nothing)" for no reply, otherwise the reply's
    // JSON.
    auto r = send(c, J(message));
    if (!r) return "GatewayError: " + r.error().display();
    if (!*r) return "(nothing)";
    return cv::json::dump(**r);
  }
  // Ends the proxy but not the connection: its next message builds a new proxy.
  void remove(const Connection& c) { runtime_.block_on(manager_->remove_proxy_for_client(c.id())); }
  // As ask(), for a request that may never be answered: "(no answer)" once `limit` passed.
  std::string ask_within(const Connection& c, std::string_view message, std::chrono::milliseconds limit = 60s) {
    // The time limit adds a layer. `r` is empty when the limit passed, *r is the gateway's result,
    // **r the optional reply and ***r the JSON itself.
    auto r = runtime_.block_on(cv::async::with_timeout(manager_->handle_message(J(message), c.query, c.client), limit));
    if (!r) return "(no answer)";
    if (!*r) return "GatewayError: " + r->error().display();
    if (!**r) return "(nothing)";
    return cv::json::dump(***r);
  }

 private:
  // Declared first and so destroyed last, after the store and the manager.
  cv::async::Runtime runtime_{4};
  std::filesystem::path dir_;
  std::shared_ptr<cv::db::CorvallenGatewayDB> store_;
  std::unique_ptr<ProxyManager> manager_;
};

// Leaving `arguments` out gives a message without that member, while J("null") gives one that
// holds null. The routing test needs both forms.
std::string call(int id, const std::string& tool, const std::optional<Value>& arguments = std::nullopt) {
  Value m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}}}};
  if (arguments) m["params"]["arguments"] = *arguments;
  return cv::json::dump(m);
}

// The structured dump of a fixture (its pid, environment and the methods it received).
Value dump_of(Engine& e, const Connection& c, const std::string& tool = "dump") {
  // Asking is itself a tools/call that the fixture records, so the dump's list of methods includes
  // this very request.
  auto reply = J(e.ask(c, call(900, tool)));
  return reply["result"]["structuredContent"];
}

// Only for successful replies whose first content block is text. For echo that text is again JSON:
// the params as the fixture received them.
std::string text_of(const std::string& reply) { return J(reply)["result"]["content"][0]["text"].get<std::string>(); }

// Asks the gateway for a listing and gathers the names, or the URI of an item without a name.
// Being a set, the result says nothing about order.
std::set<std::string> names_of(Engine& e, const Connection& c, const char* method, const char* key) {
  auto reply = J(e.ask(c, std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + "\"}"));
  std::set<std::string> names;
  for (const auto& item : reply["result"][key]) names.insert(item.value("name", item.value("uri", "")));
  return names;
}

// ---------------------------------------------------------------------------------------------

TEST(EngineDispatch, RepliesAndErrorsOfTheMessageTable) {
  // The store has no servers, so listings are empty and any tool, prompt or resource that is named
  // is unknown.
  Engine e;
  auto c = e.connect();
  struct Case {
    const char* message;
    const char* reply;
  };
  // A reply repeats the id with its type: 5 stays a number, "a1" a string. An id of another kind,
  // such as 2.5 or true, gives -32600 with a null id, even for a notification's method. A message
  // without an id gets nothing, even when its method is unknown. A missing method, or a missing
  // name or uri in a request, is a GatewayError and not a JSON-RPC reply.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":"ping"})", R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a1","method":"ping"})", R"({"id":"a1","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "(nothing)"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "(nothing)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", "(nothing)"},
      {R"({"jsonrpc":"2.0","id":1})", "GatewayError: Server error: Missing 'method' field in message"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", "GatewayError: Server error: Missing 'method' field in message"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "GatewayError: Server error: Missing 'method' field in message"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid request id: Expect number or string"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"notifications/initialized"})",
       R"({"error":{"code":-32600,"message":"Invalid request id: Expected an integer"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"tools/call","params":{"name":"x"}})",
       R"({"error":{"code":-32600,"message":"Invalid request id: Expect number or string"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"abc"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/templates/list"})",
       R"({"id":2,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Tools/List"})",
       R"({"error":{"code":-32601,"message":"Method Tools/List not found"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"foo/bar"})",
       R"({"error":{"code":-32601,"message":"Method foo/bar not found"},"id":"x","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"foo/bar"})", "(nothing)"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", "(nothing)"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", "GatewayError: Server error: Params not found"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":null})", "GatewayError: Server error: name not found"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":5}})", "GatewayError: Server error: name not found"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{}})", "GatewayError: Server error: uri not found"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32600,"message":"No server found for tool"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"prompts/get","params":{"name":"nope"}})",
       R"({"error":{"code":-32600,"message":"No server found for prompt"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"fixture://t/0/1"}})",
       R"({"error":{"code":-32600,"message":"No server found for resource"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nope"}})", "(nothing)"},
  };
  // All cases share one connection, so the proxy count checked below covers the whole table.
  for (const auto& k : cases) EXPECT_EQ(e.ask(c, k.message), k.reply) << k.message;
  // Not one of those failures cost the connection its proxy.
  EXPECT_EQ(e.manager().proxy_count(), 1u);
  EXPECT_TRUE(c.inbox->texts().empty()) << "replies go back as results, never through the queue";
}

// Covers both halves of initialize: which protocol version is answered, and which params are
// refused with -32602 and what wording.
TEST(EngineDispatch, InitializeNegotiatesAndChecksItsParams) {
  Engine e;
  auto c = e.connect();
  // An empty string leaves the params out and the text "null" sends a null. The two have different
  // error messages.
  auto initialize = [](int id, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize")" +
           (params.empty() ? std::string() : ",\"params\":" + params) + "}";
  };
  auto good = [](const std::string& version) {
    return R"({"protocolVersion":")" + version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})";
  };
  // Written with sorted members, as the gateway dumps its replies, because the comparison is by
  // text.
  auto result = [](int id, const std::string& version) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{"listChanged":true},"resources":{"listChanged":true},)"
           R"("tools":{"listChanged":true}},"protocolVersion":")" +
           version + R"(","serverInfo":{"name":"corvallen","version":"0.1.0"}}})";
  };
  // `why` is placed inside a JSON string as it stands, so quotes in it must come escaped already,
  // as in the \"y\" case.
  auto invalid = [](int id, const std::string& why) {
    return R"({"error":{"code":-32602,"message":"Invalid initialize params: )" + why + R"("},"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    std::string params;
    std::string reply;
  };
  // The first four versions are answered as asked. A later date, "1.0" and an empty string are not
  // refused but answered with 2025-11-25, leaving the choice to the connector. In the checks
  // below, a wrong type or a missing field fails at any depth, down to an icon without `src`,
  // while unknown members such as "x-new" are accepted.
  const Case cases[] = {
      {good("2025-06-18"), result(1, "2025-06-18")},
      {good("2024-11-05"), result(1, "2024-11-05")},
      {good("2025-03-26"), result(1, "2025-03-26")},
      {good("2025-11-25"), result(1, "2025-11-25")},
      {good("2026-07-28"), result(1, "2025-11-25")},
      {good("1.0"), result(1, "2025-11-25")},
      {good(""), result(1, "2025-11-25")},
      {"", R"({"error":{"code":-32602,"message":"Missing initialize params"},"id":1,"jsonrpc":"2.0"})"},
      {"null", invalid(1, "invalid type: null, expected struct InitializeRequestParams")},
      {R"({"protocolVersion":"2025-06-18","capabilities":{}})", invalid(1, "missing field `clientInfo`")},
      {R"({"capabilities":{},"clientInfo":{"name":"t","version":"1"}})", invalid(1, "missing field `protocolVersion`")},
      {R"({"protocolVersion":5,"capabilities":{},"clientInfo":{"name":"t","version":"1"}})",
       invalid(1, "invalid type: integer `5`, expected a string")},
      {R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t"}})",
       invalid(1, "missing field `version`")},
      {R"({"protocolVersion":"2025-06-18","capabilities":{"roots":5},"clientInfo":{"name":"t","version":"1"}})",
       invalid(1, "invalid type: integer `5`, expected struct RootsCapabilities")},
      {R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{"listChanged":"y"}},"clientInfo":{"name":"t","version":"1"}})",
       invalid(1, R"(invalid type: string \"y\", expected a boolean)")},
      {R"({"protocolVersion":"2025-06-18","capabilities":{"sampling":[]},"clientInfo":{"name":"t","version":"1"}})",
       invalid(1, "invalid type: sequence, expected a map")},
      {R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1","icons":[5]}})",
       invalid(1, "invalid type: integer `5`, expected struct Icon")},
      {R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1","icons":[{}]}})",
       invalid(1, "missing field `src`")},
      {R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{"listChanged":true},"x-new":1},)"
       R"("clientInfo":{"name":"t","version":"1","icons":[{"src":"data:,"}],"x-new":1},"_meta":{}})",
       result(1, "2025-06-18")},
  };
  for (const auto& k : cases) EXPECT_EQ(e.ask(c, initialize(1, k.params)), k.reply) << k.params;
  // Initialize may come again; without an id nothing is sent, not even an error.
  EXPECT_EQ(e.ask(c, initialize(2, good("2025-06-18"))), result(2, "2025-06-18"));
  EXPECT_EQ(e.ask(c, R"({"jsonrpc":"2.0","method":"initialize"})"), "(nothing)");
  EXPECT_EQ(e.ask(c, R"({"jsonrpc":"2.0","method":"initialize","params":{"x":1}})"), "(nothing)");
}

// A store that cannot list its servers must not cost the connection its proxy: it gets one without
// servers, and a warning is logged. Both lookups are tried, the one for all servers and the one
// for a single client.
TEST(EngineDispatch, StoreFailureGivesAProxyWithoutServers) {
  Engine e;
  // There is a server to find, so the empty lists below come from the failed lookup and not from
  // an empty store.
  e.add_fixture({standard_scenario()});
  // Take the servers table away behind the store's back.
  auto db = (e.dir() / "database" / "gateway.db").string();
  // Needs the sqlite3 command line tool on the machine that runs the tests.
  ASSERT_EQ(std::system(("sqlite3 " + db + " 'ALTER TABLE servers RENAME TO servers_away'").c_str()), 0);
  // Set up before the first messages, because it is those that build the proxies and log the
  // warnings.
  cv::log::Capture logs;
  auto c = e.connect();
  EXPECT_EQ(e.ask(c, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
  auto with_client = e.connect("abc");
  EXPECT_EQ(e.ask(with_client, R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})");
  bool warned_all = false, warned_client = false;
  for (const auto& r : logs.records()) {
    // Other records may be logged in between, so only warnings from the proxy's own target are
    // looked at.
    if (r.level != cv::log::Level::Warn || r.target != "system:proxy") continue;
    warned_all |= r.text.starts_with("Failed to get all servers: ");
    warned_client |= r.text.starts_with("Failed to get servers for client abc: ");
  }
  EXPECT_TRUE(warned_all);
  EXPECT_TRUE(warned_client);
}

// Two servers offer the same tools. One keeps the bare names; the other's appear as its server id,
// a dot and the tool name.
TEST(EngineRouting, CollidingNamesReachTheirOwnServerUnderTheUpstreamName) {
  Engine e;
  // The label comes back in the dump's environment, which is how the test tells the two processes
  // apart.
  const auto a = e.add_fixture({standard_scenario(), {{"FIXTURE_LABEL", "A"}}}, "alpha");
  const auto b = e.add_fixture({standard_scenario(), {{"FIXTURE_LABEL", "B"}}}, "beta");
  e.associate("abc", {a, b});
  auto c = e.connect("abc");

  // Which server owns the bare names depends on the store's order; find out from the listing.
  auto tools = names_of(e, c, "tools/list", "tools");
  // If the listing has b's id before ".echo", then a came first and owns the bare "echo";
  // otherwise it is the other way round.
  const bool a_first = tools.contains(b + ".echo");
  const auto& second = a_first ? b : a;
  EXPECT_THAT(tools, ::testing::IsSupersetOf({std::string("echo"), second + ".echo", std::string("dump"), second + ".dump"}));
  EXPECT_EQ(dump_of(e, c)["env"]["FIXTURE_LABEL"], a_first ? "A" : "B");
  // The prefixed name must reach the other process, so the label expected here is the opposite of
  // the one above.
  EXPECT_EQ(dump_of(e, c, second + ".dump")["env"]["FIXTURE_LABEL"], a_first ? "B" : "A");

  // The upstream sees its own tool name and an arguments object in every case.
  struct ArgCase {
    std::optional<Value> arguments;
    const char* upstream_params;
  };
  // Missing arguments, a list and null all arrive upstream as an empty object; a real object
  // arrives with its values intact.
  const ArgCase args[] = {
      {std::nullopt, R"({"arguments":{},"name":"echo"})"},
      {J("[1]"), R"({"arguments":{},"name":"echo"})"},
      {J("null"), R"({"arguments":{},"name":"echo"})"},
      {J(R"({"q":"x","n":3})"), R"({"arguments":{"n":3,"q":"x"},"name":"echo"})"},
  };
  for (const auto& k : args) {
    // The call uses the prefixed name, yet the upstream must see plain "echo". Parsing the text
    // and dumping it again sorts the members, so that spacing and order do not matter.
    EXPECT_EQ(cv::json::dump(J(text_of(e.ask(c, call(10, second + ".echo", k.arguments))))), k.upstream_params);
  }

  // Prompt arguments travel only as an object, values unchanged.
  struct PromptCase {
    const char* params;
    const char* upstream_params;
  };
  // Unlike a tool call, a prompt with no arguments or with [1] reaches the upstream without the
  // member, not with an empty object. An empty object that was sent stays one.
  const PromptCase prompts[] = {
      {R"({"name":"prompt0"})", R"({"name":"prompt0"})"},
      {R"({"name":"prompt0","arguments":{}})", R"({"arguments":{},"name":"prompt0"})"},
      {R"({"name":"prompt0","arguments":{"n":3}})", R"({"arguments":{"n":3},"name":"prompt0"})"},
      {R"({"name":"prompt0","arguments":[1]})", R"({"name":"prompt0"})"},
  };
  for (const auto& k : prompts) {
    auto reply = J(e.ask(c, std::string(R"({"jsonrpc":"2.0","id":11,"method":"prompts/get","params":)") + k.params + "}"));
    // The fixture puts the params it received into the text of the first message.
    EXPECT_EQ(cv::json::dump(J(reply["result"]["messages"][0]["content"]["text"].get<std::string>())), k.upstream_params);
  }

  // Both list the same resource URI: one entry, and reads go to its owner.
  EXPECT_EQ(names_of(e, c, "resources/list", "resources"), (std::set<std::string>{"r0"}));
  auto read = J(e.ask(c, R"({"jsonrpc":"2.0","id":12,"method":"resources/read","params":{"uri":"fixture://r/0"}})"));
  EXPECT_EQ(read["result"]["contents"][0]["text"], "read fixture://r/0");
}

// Sets four kinds of failure side by side: a server that never came up, an error the upstream
// answered, a call without an id, and an upstream that dies during a call.
TEST(EngineRouting, UpstreamFailuresReachTheConnectorAsTheTablesSay) {
  Engine e;
  auto dead_scenario = standard_scenario({"ghost"});
  // Makes the fixture end when it is asked to initialize, so its handshake fails and no connection
  // exists for it.
  dead_scenario["crashOn"] = "initialize";
  const auto dead = e.add_fixture({dead_scenario});
  const auto live = e.add_fixture({standard_scenario()});
  e.associate("abc", {dead, live});
  auto c = e.connect("abc");

  // The server that never connected keeps its stored items, but cannot be reached.
  EXPECT_TRUE(names_of(e, c, "tools/list", "tools").contains("ghost"));
  EXPECT_EQ(e.ask(c, call(1, "ghost")), R"({"error":{"code":-32603,"message":"Server not found"},"id":1,"jsonrpc":"2.0"})");
  // A JSON-RPC error of the upstream passes through with the connector's id and sorted members.
  EXPECT_EQ(e.ask(c, call(9, "fail")),
            R"({"error":{"code":-32602,"data":{"reason":"scripted","x":1},"message":"Bad things"},"id":9,"jsonrpc":"2.0"})");
  // A call without id runs upstream and answers nothing.
  EXPECT_EQ(e.ask(c, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})"), "(nothing)");
  auto methods = dump_of(e, c)["methods"];
  // The echo sent without an id left no trace for the connector, so its presence in this count is
  // the proof that it ran upstream.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), Value("tools/call")), 3);  // fail, echo, dump
  // An upstream that goes away during the call: a server error, and the connection lives on.
  EXPECT_EQ(e.ask(c, call(3, "crash")), "GatewayError: Server error: Failed to forward message");
  EXPECT_EQ(e.ask(c, R"({"jsonrpc":"2.0","id":4,"method":"ping"})"), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(e.manager().proxy_count(), 1u);
}


// The fixture is told to give a fixed result for one method. An answer of the right shape must
// come through as it is, and any other must fail the call.
TEST(EngineRouting, UpstreamAnswersAreReadAsTheirResultTypes) {
  Engine e;
  const std::string tool = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";
  const std::string prompt = R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"prompt0"}})";
  const std::string read = R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"fixture://r/0"}})";
  const std::string failed = "GatewayError: Server error: Failed to forward message";
  struct Case {
    // Refers to the strings above, which outlive the table.
    const std::string& request;
    const char* method;
    const char* answer;  // the upstream's result
    bool passes;         // else the connector is told the forwarding failed
  };
  // Refused are results that are no object, a missing or wrongly typed list, blocks that lack
  // their content, the unknown block type "video" and an isError that is no boolean. The long
  // passing case combines four block types, isError set to true and an unknown member, all of
  // which must survive. Passing answers are written with sorted members, since they are compared
  // as text.
  const Case cases[] = {
      {tool, "tools/call", "5", false},
      {tool, "tools/call", R"({"content":5})", false},
      {tool, "tools/call", R"({"isError":true})", false},
      {tool, "tools/call", R"({"content":[{"type":"text"}]})", false},
      {tool, "tools/call", R"({"content":[{"type":"video","text":"x"}]})", false},
      {tool, "tools/call", R"({"content":[{"type":"resource","resource":{"uri":"u"}}]})", false},
      {tool, "tools/call", R"({"content":[],"isError":"yes"})", false},
      {tool, "tools/call",
       R"({"content":[{"text":"t","type":"text"},{"data":"AA==","mimeType":"image/png","type":"image"},)"
       R"({"resource":{"blob":"AA==","uri":"u"},"type":"resource"},{"name":"n","type":"resource_link","uri":"u"}],)"
       R"("isError":true,"structuredContent":{"a":1},"x-extra":[1]})",
       true},
      {prompt, "prompts/get", R"({"messages":5})", false},
      {prompt, "prompts/get", R"({"messages":[{"role":"user"}]})", false},
      {prompt, "prompts/get", R"({"description":"d","messages":[{"content":{"text":"hi","type":"text"},"role":"user"}]})",
       true},
      {read, "resources/read", R"({"contents":5})", false},
      {read, "resources/read", R"({"contents":[{"uri":"u"}]})", false},
      {read, "resources/read", R"({"contents":[{"text":7,"uri":"u"}]})", false},
      {read, "resources/read", R"({"contents":[{"mimeType":"text/plain","text":"t","uri":"u"},{"blob":"AA==","uri":"v"}]})",
       true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    auto scenario = standard_scenario();
    // A result given under a method's name replaces what the fixture would answer to that method.
    scenario["results"] = Value{{k.method, J(k.answer)}};
    // The scenario is fixed when the process starts, so each case gets a client and a server of
    // its own: k1, k2 and so on.
    const auto client = std::string("k") + std::to_string(++n);
    e.associate(client, {e.add_fixture({scenario}, client)});
    auto c = e.connect(client);
    const std::string passed = std::string(R"({"id":1,"jsonrpc":"2.0","result":)") + k.answer + "}";
    EXPECT_EQ(e.ask(c, k.request), k.passes ? passed : failed);
    // Ends this case's child process before the next one starts its own.
    e.remove(c);
  }
}


// What a server writes that a strict reader refuses still reaches the connector, and an answer
// that cannot be read at all fails its call; the connection answers on afterwards.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Scripts answers that are nested very deeply or hold half a character, and later one that is cut
// short. The first kinds must reach the connector; the last must fail its own call and nothing
// else.
TEST(EngineUpstreamText, AnswersBeyondTheStrictReaderComeThrough) {
  Engine e;
  const std::string failed = "GatewayError: Server error: Failed to forward message";
  struct Case {
    const char* name;
    // Kept as text, so that the fixture writes exactly these characters.
    std::string result;  // the upstream's tools/call result, as text
    std::string reply;   // what the connector gets for it
  };
  // nested_arrays(2) would be "[[]]"; here 200 such levels sit inside the "v" member, which adds
  // the surrounding objects on top.
  const std::string deep200 = R"({"content":[],"structuredContent":{"v":)" + nested_arrays(200) + "}}";
  const std::string deep1000 = R"({"content":[],"structuredContent":{"v":)" + nested_arrays(1000) + "}}";
  const Case cases[] = {
      {"200 levels", deep200, R"({"id":1,"jsonrpc":"2.0","result":)" + deep200 + "}"},
      {"1000 levels", deep1000, R"({"id":1,"jsonrpc":"2.0","result":)" + deep1000 + "}"},
      {"lone surrogate", R"({"content":[{"text":"cut \ud83d","type":"text"}]})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"cut )" "\xEF\xBF\xBD" R"(","type":"text"}]}})"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Spliced in as text: a lone surrogate has no place in a value of ours.
    std::string scenario = cv::json::dump(standard_scenario());
    // Drops the closing brace of the scenario. The next line adds the "results" member and closes
    // both objects again, so {"a":1} would become {"a":1,"results":{"tools/call":...}}.
    scenario.pop_back();
    scenario += R"(,"results":{"tools/call":)" + k.result + "}}";
    const auto client = "t" + std::to_string(++n);
    cv::ServerFormData form;
    form.name = client;
    form.transport = "stdio";
    form.command = support::fixture_command();
    // Set by hand, because support::scenario() is given a parsed value and this scenario exists
    // only as text.
    form.env = std::map<std::string, std::string>{{"FIXTURE_SCENARIO", scenario}};
    // The stored discovery comes from the plain scenario, as the scripted result plays no part in
    // it.
    form.discovered = discovered_of(standard_scenario());
    e.associate(client, {e.add_server(std::move(form))});
    auto c = e.connect(client);
    // Asked with a limit, so an answer that got lost shows up as "(no answer)" instead of hanging
    // the test.
    EXPECT_EQ(e.ask_within(c, call(1, "echo")), k.reply);
    EXPECT_EQ(e.ask_within(c, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
    e.remove(c);
  }
  // An answer cut short after its id: that call fails, the next ones on the same server are answered.
  e.associate("cut", {e.add_fixture({standard_scenario({"echo", "garbled"})}, "cut")});
  auto c = e.connect("cut");
  EXPECT_EQ(e.ask_within(c, call(3, "garbled")), failed);
  EXPECT_EQ(text_of(e.ask_within(c, call(4, "echo", Value{{"after", "cut"}}))),
            R"({"arguments":{"after":"cut"},"name":"echo"})");
}

// server-memory from npm holding a string that JavaScript cut inside a surrogate pair, as in a user's
// memory file: read_graph answers, with U+FFFD in place of the half character.
TEST(EngineUpstreamText, ServerMemoryWithACutEmoji) {
  Engine e;
  const auto file = e.dir() / "memory.jsonl";
  {
    // The inner block closes the stream, so the file is complete on disk before the server is
    // started.
    std::ofstream out(file);
    out << R"({"type":"entity","name":"Trunc","entityType":"note","observations":["cut emoji \ud83d"]})" << "\n";
  }
  cv::ServerFormData form;
  form.name = "memory";
  form.transport = "stdio";
  form.command = support::node_command("node_modules/@modelcontextprotocol/server-memory/dist/index.js");
  form.env = std::map<std::string, std::string>{{"MEMORY_FILE_PATH", file.string()}};
  // Only the tool that is called needs to be stored: the proxy routes by these names, whatever
  // else the server offers.
  form.discovered = discovered_of(Value{{"tools", {tool_json("read_graph")}}});
  e.add_server(std::move(form));
  auto c = e.connect();
  const std::string reply = e.ask_within(c, call(1, "read_graph", Value::object()));
  // Parsed with the variant that reports failure, so that a reply which is not JSON is shown in
  // full by the assertion.
  auto answer = cv::json::parse(reply);
  ASSERT_TRUE(answer.has_value()) << reply;
  EXPECT_EQ((*answer)["result"]["structuredContent"]["entities"][0]["observations"][0],
            "cut emoji \xEF\xBF\xBD");
  EXPECT_EQ(e.ask_within(c, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

// ---------------------------------------------------------------------------------------------

std::string emit(int id, const Value& messages) { return call(id, "emit", Value{{"messages", messages}}); }

// Shows the order of events: once the connector has the notification, a listing must already give
// the new tools, with no further waiting.
TEST(EngineRelay, ListChangedRefreshesTheRegistryBeforeTheConnectorHearsOfIt) {
  Engine e;
  const auto id = e.add_fixture({standard_scenario()});
  auto c = e.connect();
  EXPECT_FALSE(names_of(e, c, "tools/list", "tools").contains("fresh"));

  auto tools = standard_scenario()["tools"];
  tools.push_back(tool_json("fresh"));
  // set_tools changes what the fixture serves without announcing it. The registry stays as it was
  // until the emitted notification makes the proxy list the tools again.
  e.ask(c, call(1, "set_tools", Value{{"tools", tools}}));
  e.ask(c, emit(2, J(R"([{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}])")));
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  ASSERT_TRUE(c.inbox->wait_for_text(changed));
  EXPECT_TRUE(names_of(e, c, "tools/list", "tools").contains("fresh"));

  // An empty listing still empties the server's tools and still tells the connector.
  e.ask(c, call(3, "set_tools", Value{{"tools", Value::array()}}));
  e.ask(c, emit(4, J(R"([{"jsonrpc":"2.0","method":"notifications/tools/list_changed"},
                         {"jsonrpc":"2.0","method":"notifications/prompts/list_changed"},
                         {"jsonrpc":"2.0","method":"notifications/resources/list_changed"}])")));
  // Waits for the last of the three. Notifications are relayed in order, so the other two have
  // arrived by then and can be counted below.
  ASSERT_TRUE(c.inbox->wait_for_text(R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})"));
  EXPECT_TRUE(names_of(e, c, "tools/list", "tools").empty());
  // One from the first round and one from this one.
  EXPECT_EQ(c.inbox->with_method("notifications/tools/list_changed").size(), 2u);
  EXPECT_EQ(c.inbox->with_method("notifications/prompts/list_changed").size(), 1u);
  (void)id;
}

TEST(EngineRelay, PassThroughNotificationsKeepTheirParams) {
  Engine e;
  e.add_fixture({standard_scenario()});
  auto c = e.connect();
  // Five messages go in and four are expected back. The "notifications/message" one is not
  // relayed, and the first progress loses its unknown member "extra" but keeps "_meta".
  e.ask(c, emit(1, J(R"([
      {"jsonrpc":"2.0","method":"notifications/progress",
       "params":{"progressToken":"tok","progress":2,"total":10,"message":"half","_meta":{"k":1},"extra":true}},
      {"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"fixture://r/0"}},
      {"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}},
      {"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"ignored"}},
      {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":3,"progress":1}}])")));
  // The progress tokens keep their type, "tok" as a string and 3 as a number, since the connector
  // matches them to its own requests.
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"_meta":{"k":1},"message":"half","progress":2,"progressToken":"tok","total":10}})",
      R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"fixture://r/0"}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"user","requestId":7}})",
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":3}})",
  };
  // The message that must not be relayed was sent before the last progress. Had it been passed on,
  // it would be among the first four and the comparison below would fail.
  ASSERT_TRUE(c.inbox->wait([](const auto& all) { return all.size() >= 4; }));
  EXPECT_EQ(c.inbox->texts(), expected);
}

TEST(EngineRelay, FailedRefreshKeepsTheOldItemsAndTellsTheConnectorNothing) {
  Engine e;
  auto scenario = standard_scenario();
  // Makes the fixture answer tools/list with an error. The stored discovery is not affected, so
  // the registry still starts out with the tools.
  scenario["errors"] = J(R"({"tools/list":{"code":-32603,"message":"listing broke"}})");
  const auto id = e.add_fixture({scenario});
  auto c = e.connect();
  cv::log::Capture logs;
  e.ask(c, emit(1, J(R"([{"jsonrpc":"2.0","method":"notifications/tools/list_changed"},
                         {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"marker","progress":1}}])")));
  // Items are handled in order: once the marker is through, the refresh is over.
  ASSERT_TRUE(c.inbox->wait([](const auto& all) { return !all.empty(); }));
  EXPECT_TRUE(c.inbox->with_method("notifications/tools/list_changed").empty());
  EXPECT_TRUE(names_of(e, c, "tools/list", "tools").contains("echo"));
  bool logged = false;
  // The text grows layer by layer: the relay's prefix, the refresh with the server's id, then
  // "Server error: " and the listing's own "Failed to retrieve tools: ".
  for (const auto& r : logs.records())
    logged |= r.level == cv::log::Level::Error && r.target == "system:proxy/request" &&
              r.text.starts_with("Error processing notification: Failed to refresh tools for server " + id +
                                 ": Server error: Failed to retrieve tools: ");
  EXPECT_TRUE(logged);
}

// With the writer gone nothing can be delivered. Each notification must then fail by itself,
// without stopping the relay or the refresh that comes before the send.
TEST(EngineRelay, ClosedConnectionQueueOnlyCostsTheNotification) {
  Engine e;
  e.add_fixture({standard_scenario()});
  auto c = e.connect(std::nullopt, /*writer_gone=*/true);
  cv::log::Capture logs;
  auto tools = standard_scenario()["tools"];
  tools.push_back(tool_json("fresh"));
  e.ask(c, call(1, "set_tools", Value{{"tools", tools}}));
  e.ask(c, emit(2, J(R"([{"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}},
                         {"jsonrpc":"2.0","method":"notifications/tools/list_changed"}])")));
  const std::string failed = "Error processing notification: Failed to send message: Failed to send message: channel closed";
  // The inbox stays empty on this connection, so the log is what tells when the relay is done. Two
  // notifications were emitted, so two identical errors are expected. The refresh precedes the
  // second one, which is why the listing below needs no wait of its own.
  ASSERT_TRUE(cv::test::wait_until([&] {
    int n = 0;
    for (const auto& r : logs.records()) n += r.level == cv::log::Level::Error && r.text == failed;
    return n == 2;
  }));
  // The registry was refreshed all the same, and requests are still answered.
  EXPECT_TRUE(names_of(e, c, "tools/list", "tools").contains("fresh"));
}

// Checks that a flood is neither dropped nor reordered, and that the reply to the call which
// caused it still gets through.
TEST(EngineRelay, FloodArrivesCompleteAndInOrderNextToReplies) {
  Engine e;
  auto scenario = standard_scenario({"notify", "echo"});
  const auto id = e.add_fixture({scenario});
  auto c = e.connect();
  // 1000 notifications before the reply: far more than every queue on the way holds together.
  auto reply = e.ask(c, call(1, "notify", Value{{"count", 1000}}));
  EXPECT_EQ(text_of(reply), "notified");
  // The reply returns by a different way than the notifications, so some may still be on their way
  // when ask() comes back.
  ASSERT_TRUE(c.inbox->wait([](const auto& all) { return all.size() >= 1000; }));
  auto progress = c.inbox->with_method("notifications/progress");
  ASSERT_EQ(progress.size(), 1000u);
  // The fixture numbers its notifications from 0, so the number must equal the position.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(progress[i]["params"]["progress"], i);
  (void)id;
}

TEST(EngineRelay, RelistStalledBehindAFloodGivesUpAndTheConnectionRecovers) {
  // The fixture answers tools/list only after 400 notifications: with the relay waiting
  // for that answer, nothing drains the channels the upstream reader is blocked on.
  Engine e(ProxyOptions{.relist_limit = 1500ms});
  auto scenario = standard_scenario();
  // Has the fixture write this many notifications before it answers tools/list.
  scenario["floodOnList"] = 400;
  const auto id = e.add_fixture({scenario});
  auto c = e.connect();
  cv::log::Capture logs;
  // This one notification makes the relay ask for the list, and with that it starts to wait for an
  // answer stuck behind the flood.
  e.ask(c, emit(1, J(R"([{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}])")));

  // Nothing can arrive until the relay gives up after its 1500 ms and goes back to draining. The
  // wider limit leaves time for that and for the flood itself.
  ASSERT_TRUE(c.inbox->wait([](const auto& all) { return all.size() >= 400; }, 60s));
  auto progress = c.inbox->with_method("notifications/progress");
  ASSERT_EQ(progress.size(), 400u) << "back-pressure stays lossless";
  for (int i = 0; i < 400; ++i) EXPECT_EQ(progress[i]["params"]["progress"], i);
  // The refresh did not succeed, so the connector must not be told that the list has changed.
  EXPECT_TRUE(c.inbox->with_method("notifications/tools/list_changed").empty());
  bool logged = false;
  // "Timeout error: " after the server's id is what sets this failure apart from an upstream that
  // answered with an error.
  for (const auto& r : logs.records())
    logged |= r.level == cv::log::Level::Error &&
              r.text.starts_with("Error processing notification: Failed to refresh tools for server " + id + ": Timeout error: ");
  EXPECT_TRUE(logged);
  // The upstream session and the connection work again; the registry kept its items.
  EXPECT_EQ(cv::json::dump(J(text_of(e.ask(c, call(2, "echo"))))), R"({"arguments":{},"name":"echo"})");
  // Giving up must leave the registry as it was before the notification.
  EXPECT_TRUE(names_of(e, c, "tools/list", "tools").contains("echo"));
}

// ---------------------------------------------------------------------------------------------

TEST(EngineLifecycle, RemovingAProxyEndsItsChildProcesses) {
  Engine e;
  auto scenario = standard_scenario();
  // Each fixture starts a further process, so the test also covers processes that the gateway did
  // not launch itself.
  scenario["spawnGrandchild"] = true;
  e.add_fixture({scenario});
  e.add_fixture({scenario});
  auto c = e.connect();
  cv::log::Capture logs;
  // Both servers offer "dump"; the second is reached under its prefixed name.
  std::vector<pid_t> pids;
  for (const auto& name : names_of(e, c, "tools/list", "tools")) {
    // Matches both the bare "dump" and the one with a server id in front.
    if (!name.ends_with("dump")) continue;
    auto d = dump_of(e, c, name);
    pids.push_back(d["pid"].get<pid_t>());
    pids.push_back(d["grandchild"].get<pid_t>());
  }
  // Two servers with two processes each. Checked first, since a shorter list would make the loop
  // below prove less than it seems to.
  ASSERT_EQ(pids.size(), 4u);
  e.remove(c);
  EXPECT_EQ(e.manager().proxy_count(), 0u);
  // The proxy count drops as soon as remove() returns, but a process may take a moment to go, so
  // this waits for it.
  for (pid_t pid : pids) EXPECT_TRUE(cv::test::wait_process_gone(pid)) << pid;
  EXPECT_TRUE(logs.contains(cv::log::Level::Info, "system:proxy/request", "Dropping CorvallenProxy"));
  // The connection's next message builds a new proxy with new children.
  auto again = dump_of(e, c, "dump")["pid"].get<pid_t>();
  // A pid that was not seen before shows that the call was answered by a new child.
  EXPECT_EQ(std::count(pids.begin(), pids.end(), again), 0);
}

// Two connections to the same stored server must not share a process, nor receive each other's
// replies when they call at the same time.
TEST(EngineLifecycle, ConnectionsKeepTheirOwnUpstreamsAndReplies) {
  Engine e;
  e.add_fixture({standard_scenario()});
  auto first = e.connect();
  auto second = e.connect();
  // The first message of a connection builds its proxy, so these two calls also make sure that
  // both upstreams are up before the parallel part.
  const auto pid1 = dump_of(e, first)["pid"].get<pid_t>();
  const auto pid2 = dump_of(e, second)["pid"].get<pid_t>();
  EXPECT_NE(pid1, pid2);

  // Both connections call at once; every reply carries its own id and its own text.
  auto run = [&](const Connection& c, std::string tag) -> cv::async::Task<int> {
    int good = 0;
    for (int i = 0; i < 25; ++i) {
      Value m = J(call(i, "echo", Value{{"tag", tag}, {"i", i}}));
      auto r = co_await e.manager().handle_message(std::move(m), c.query, c.client);
      // A failed or missing reply is just not counted, so the test ends with a number below 25
      // rather than an exception on the runtime.
      if (!r || !*r) continue;
      auto text = J((**r)["result"]["content"][0]["text"].get<std::string>());
      // Both connections use the same ids, 0 to 24, so the id alone could not reveal a mix-up; the
      // tag in the echoed arguments does.
      good += (**r)["id"] == i && text["arguments"]["tag"] == tag && text["arguments"]["i"] == i;
    }
    co_return good;
  };
  // The promises carry the counts from the runtime to the test thread.
  std::promise<int> a_done, b_done;
  auto fa = a_done.get_future(), fb = b_done.get_future();
  auto ex = e.runtime().executor();
  // Each on a strand of its own, as a request that may be cancelled must run.
  boost::asio::co_spawn(boost::asio::make_strand(ex), run(first, "first"),
                        [&](std::exception_ptr, int n) { a_done.set_value(n); });
  boost::asio::co_spawn(boost::asio::make_strand(ex), run(second, "second"),
                        [&](std::exception_ptr, int n) { b_done.set_value(n); });
  // Waiting here also keeps the lambda, the engine and both connections alive while the coroutines
  // use them by reference.
  EXPECT_EQ(fa.get(), 25);
  EXPECT_EQ(fb.get(), 25);
}

// ---------------------------------------------------------------------------------------------

TEST(EngineUpstreams, ServerEverythingOverStdioAndStreamableHttp) {
  const std::string script = "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  // server-everything listens on every interface; the preload pins it to loopback.
  support::HttpServer http(support::node_command(script, "streamableHttp"),
                           {{"PORT", "0"},
                            {"NODE_OPTIONS", "--require " + std::string(CV_SOURCE_DIR) + "/tools/fixture_server/loopback.cjs"}});
  // Names just the two tools that are called below; the server itself offers its own list.
  const auto discovered = discovered_of(Value{{"tools", {tool_json("echo"), tool_json("get-sum")}}});
  // The HTTP server is started once, above, whereas the stdio one is launched by the engine in its
  // own round.
  for (const char* transport : {"stdio", "http"}) {
    SCOPED_TRACE(transport);
    Engine e;
    cv::ServerFormData form;
    form.name = "everything";
    form.transport = transport;
    // The record needs a command or a url, depending on the transport. The url is asked of the
    // running server, because port 0 lets the system pick a free one.
    if (form.transport == "stdio") form.command = support::node_command(script);
    else form.url = http.url();
    form.discovered = discovered;
    e.add_server(std::move(form));
    auto c = e.connect();
    EXPECT_EQ(text_of(e.ask(c, call(1, "echo", Value{{"message", "hi"}}))), "Echo: hi");
    auto sum = J(e.ask(c, call(2, "get-sum", Value{{"a", 2}, {"b", 3}})));
    // Looks only for the sum, so the wording around it is left open.
    EXPECT_THAT(sum["result"]["content"][0]["text"].get<std::string>(), ::testing::HasSubstr("5"));
  }
}

// The SDK's SSE polling example ends the call's event stream midway and expects the client to come back
// for the rest. Its port is fixed in the script; the preload moves it to a free loopback one.
TEST(EngineUpstreams, SdkPollingExampleIsResumed) {
  support::HttpServer http(
      support::node_command("node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/ssePollingExample.js"),
      {{"LOOPBACK_PORT", "0"},
       {"NODE_OPTIONS", "--require " + std::string(CV_SOURCE_DIR) + "/tools/fixture_server/loopback.cjs"}});
  Engine e;
  // The stored discovery lists the one tool this test calls.
  e.add_http_server(http.url(), Value{{"tools", {tool_json("long-task")}}});
  auto c = e.connect();
  // Asked with a limit: if the stream were not resumed, the answer would never come and the test
  // would hang.
  EXPECT_THAT(e.ask_within(c, call(1, "long-task", Value::object())),
              ::testing::HasSubstr(R"("text":"Long task completed successfully!")"));
}

// An upstream whose call streams end at once and whose resumptions bring nothing: the call fails after a
// few attempts instead of holding the connection, whose next messages are answered.
TEST(EngineUpstreams, AStreamThatKeepsEndingFailsTheCallAndTheConnectionAnswersOn) {
  auto scenario = standard_scenario();
  // Scripts the resumptions of the stream: they are accepted but bring no answer.
  scenario["resume"] = Value{{"answer", "empty"}, {"retry", 0}};
  support::HttpServer server(support::fixture_command("--http"), support::scenario(scenario));
  Engine e;
  e.add_http_server(server.url(), scenario);
  auto c = e.connect();
  // The short limit is part of the check. A call that went on trying without end would give "(no
  // answer)" instead of the failure.
  EXPECT_EQ(e.ask_within(c, call(1, "echo"), 20s), "GatewayError: Server error: Failed to forward message");
  EXPECT_EQ(e.ask_within(c, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // The gateway answers a ping by itself, so this read is what shows that the upstream can still
  // be reached after the failed call.
  auto read = J(e.ask_within(c, R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"fixture://r/0"}})"));
  EXPECT_EQ(read["result"]["contents"][0]["text"], "read fixture://r/0");
}

// Repeats over HTTP what other tests expect of the fixture over stdio: echoed params, a scripted
// error and a resource read.
TEST(EngineUpstreams, FixtureOverStreamableHttp) {
  auto scenario = standard_scenario();
  support::HttpServer server(support::fixture_command("--http"), support::scenario(scenario));
  Engine e;
  e.add_http_server(server.url(), scenario);
  auto c = e.connect();
  EXPECT_EQ(cv::json::dump(J(text_of(e.ask(c, call(1, "echo", Value{{"via", "http"}}))))),
            R"({"arguments":{"via":"http"},"name":"echo"})");
  // The same text as in the stdio test: the error's code and data, and the connector's id, must
  // not depend on the transport.
  EXPECT_EQ(e.ask(c, call(9, "fail")),
            R"({"error":{"code":-32602,"data":{"reason":"scripted","x":1},"message":"Bad things"},"id":9,"jsonrpc":"2.0"})");
  auto read = J(e.ask(c, R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"fixture://r/0"}})"));
  EXPECT_EQ(read["result"]["contents"][0]["text"], "read fixture://r/0");
}

}  // namespace
