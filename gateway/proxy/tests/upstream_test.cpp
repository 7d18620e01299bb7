// Upstream connections against real servers (the fixture and server-everything, over stdio and
// Streamable HTTP): connect errors, the handshake the gateway sends, environment layering, calls and
// listings, discovery, the handler's bounded channel, the authorization hand-over and the handshake limit.
#include <cv/testing/mcp.hpp>
#include <cv/testing/wait.hpp>

#include <cv/async/runtime.hpp>
#include <cv/async/task_set.hpp>
#include <cv/gateway/proxy/client.hpp>
#include <cv/gateway/proxy/server.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace cv::proxy {
namespace {

using cv::async::Task;
using cv::json::Value;
using cv::mcp::test::fixture_command;
using cv::mcp::test::HttpServer;
using Kind = CorvallenClientNotification::Kind;

// An empty env leaves the record's field unset instead of storing an empty map, and a null command
// gives a record without one, which the connect error cases need.
cv::ServerRecord stdio_record(std::optional<std::string> command, cv::EnvMap env = {}) {
  cv::ServerRecord r;
  r.id = "srv-1";
  r.name = "fixture";
  r.transport = "stdio";
  r.command = std::move(command);
  if (!env.empty()) r.env = std::move(env);
  return r;
}

cv::ServerRecord http_record(std::optional<std::string> url) {
  cv::ServerRecord r;
  r.id = "srv-2";
  r.name = "remote";
  r.transport = "http";
  r.url = std::move(url);
  return r;
}

// Encodes the scripted behaviour as environment variables. For stdio they travel in the record's
// env; HttpServer takes the same map directly.
cv::EnvMap scenario(const Value& s) { return cv::mcp::test::scenario(s); }

// The process id in the name keeps test processes that run at the same time apart; within one
// process each caller must pass a different name. Only the path is built, no file is created.
std::filesystem::path temp_path(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("cv-up-" + std::to_string(::getpid()) + "-" + name);
}

// Arguments are named before every co_await below: g++ 12 mishandles temporaries (strings made from
// literals, converted values) built inside a co_await expression.
Task<Value> dump(ServerConnection& c) {
  // Calls the fixture's dump tool, whose structured content reports what the server saw:
  // initialize params, methods received, environment and process ids. A failed call is recorded as
  // a test failure and gives a null value, so the caller's own comparisons fail too.
  std::string name = "dump";
  auto none = Value::object();
  auto r = co_await c.call_tool(std::move(name), std::move(none));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  co_return r ? (*r)["structuredContent"] : Value();
}

// Hands out the same token on each request, so a test decides up front whether the server will
// accept it.
struct StaticToken : cv::mcp::AuthProvider {
  explicit StaticToken(std::string t) : token(std::move(t)) {}
  std::string token;
  Task<std::expected<std::string, std::string>> access_token() override { co_return token; }
};

// gtest builds a new fixture for each test, so the runtime is not shared between tests. As a
// fixture member it also outlives the connections, which are locals of the test bodies.
class UpstreamTest : public ::testing::Test {
 protected:
  cv::async::Runtime rt{2};

  cv::Result<void> connect(ServerConnection& c) { return rt.block_on(c.connect()); }
};

// Every way a connect can fail before a session exists, with the error the proxy logs and discovery wraps.
TEST_F(UpstreamTest, ConnectErrorsCarryTheGatewaysTexts) {
  // Speaks HTTP but answers with status 500, so this connect fails on the reply and not on
  // reaching the port.
  HttpServer not_mcp(fixture_command("--http"), scenario({{"httpStatus", 500}}));
  // Filled from a server whose lifetime ends with the block below, which leaves a port that should
  // have no listener when the refused-connection case uses it.
  int free_port;
  {
    HttpServer gone(fixture_command("--http"), {});
    free_port = gone.port();
  }
  // Keeps a working command so that only the transport string can cause the failure. The "HTTP"
  // case shows that the transport is compared case-sensitively.
  auto other = [](std::string transport) {
    auto r = stdio_record(fixture_command());
    r.transport = std::move(transport);
    return r;
  };
  struct Case {
    cv::ServerRecord record;
    std::string text;  // the whole display text, or its beginning when `prefix`
    bool prefix = false;
  };
  // The cases fail at different stages. A missing command or URL and an unknown transport are
  // configuration errors. The PATH override makes the spawn itself fail, whereas "exit 3" starts a
  // process that ends before the handshake. The fixture with protocol version 2023-01-01 does
  // answer, but the handshake is rejected.
  std::vector<Case> cases{
      {other("sse"), "Configuration error: Unsupported transport type: sse"},
      {other("HTTP"), "Configuration error: Unsupported transport type: HTTP"},
      {stdio_record(std::nullopt), "Configuration error: Command not defined in server configuration"},
      {stdio_record("true", {{"PATH", "/nonexistent"}}),
       "Server error: Failed to create child process: No such file or directory"},
      {stdio_record("exit 3"), "Server error: Failed to initialize client: ", true},
      {stdio_record(fixture_command(), scenario({{"protocolVersion", "2023-01-01"}})),
       "Server error: Failed to initialize client: ", true},
      {http_record(std::nullopt), "Configuration error: URL not defined in server configuration"},
      {http_record(not_mcp.url()), "Connection error: Failed to connect over Streamable HTTP: ", true},
      {http_record("http://127.0.0.1:" + std::to_string(free_port) + "/mcp"),
       "Connection error: Failed to connect over Streamable HTTP: ", true},
      {http_record("not a url"), "Connection error: Failed to connect over Streamable HTTP: ", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServerConnection conn(c.record, nullptr);
    auto r = connect(conn);
    // Must stop here on an unexpected success: calling error() on an expected that holds a value
    // is undefined behaviour.
    ASSERT_FALSE(r.has_value());
    auto shown = r.error().display();
    if (c.prefix)
      EXPECT_EQ(shown.substr(0, c.text.size()), c.text) << shown;
    else
      EXPECT_EQ(shown, c.text);
    // Whatever the stage of the failure, no half-built client may remain on the connection.
    EXPECT_EQ(conn.client(), nullptr);
  }
}

// A server that never answers initialize fails like any failed handshake once the limit passes, and its
// process is ended.
TEST_F(UpstreamTest, TheHandshakeLimitFailsAndEndsASilentServer) {
  // The fixture writes its process id here, which is how the test finds the process after connect
  // has failed.
  auto pid_file = temp_path("silent.pid");
  ConnectOptions options;
  // Long enough for node to start and write its pid on a loaded two-core machine.
  options.handshake_limit = std::chrono::milliseconds(4000);
  ServerConnection conn(stdio_record(fixture_command(), scenario({{"silent", true}, {"pidFile", pid_file.string()}})),
                        nullptr, options);
  // Blocks for about the whole limit, since the fixture stays silent. The 4000 ms set above appear
  // as "4 s" in the error text.
  auto r = connect(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), cv::GatewayError::Kind::Server);
  EXPECT_NE(r.error().display().find("Failed to initialize client: "), std::string::npos);
  EXPECT_NE(r.error().display().find("no answer to initialize within 4 s"), std::string::npos) << r.error().display();
  std::ifstream f(pid_file);
  // Stays 0 if the file is missing or empty, and the fatal check below then stops the test before
  // it waits on a process id that means nothing.
  pid_t pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  // Waits for the process to disappear instead of looking once, as its end may become visible only
  // shortly after connect returns.
  EXPECT_TRUE(cv::test::wait_process_gone(pid));
  std::filesystem::remove(pid_file);
}

// What the server receives: exactly the gateway's initialize params, then initialized; its environment is
// the gateway's own with the record's variables laid over it.
TEST_F(UpstreamTest, TheServerSeesTheGatewaysHandshakeAndLayeredEnvironment) {
  ::setenv("CV_UPSTREAM_INHERITED", "from-gateway", 1);
  ::setenv("CV_UPSTREAM_REPLACED", "old", 1);
  // Three variables cover the three cases: INHERITED is set only in the gateway, REPLACED in both
  // places with the record's value winning, and ADDED only in the record. The setenv calls come
  // before connect because the child gets its environment when it is started. The spaces, & and $
  // in the last value must arrive literally, without shell expansion.
  auto env = scenario(Value::object());
  env["CV_UPSTREAM_REPLACED"] = "new";
  env["CV_UPSTREAM_ADDED"] = "with spaces & $signs";
  ServerConnection conn(stdio_record(fixture_command(), env), nullptr);
  ASSERT_TRUE(connect(conn).has_value());
  auto d = rt.block_on(dump(conn));
  // Compares the complete dump, so an additional capability or client field would fail as well.
  EXPECT_EQ(cv::json::dump(d["initialize"]),
            R"({"capabilities":{},"clientInfo":{"name":"corvallen","version":"0.1.0"},"protocolVersion":"2025-11-25"})");
  // The order matters: the protocol requires initialize to come first and the initialized
  // notification to follow its answer.
  EXPECT_EQ(d["methods"][0], "initialize");
  EXPECT_EQ(d["methods"][1], "notifications/initialized");
  EXPECT_EQ(d["env"]["CV_UPSTREAM_INHERITED"], "from-gateway");
  EXPECT_EQ(d["env"]["CV_UPSTREAM_REPLACED"], "new");
  EXPECT_EQ(d["env"]["CV_UPSTREAM_ADDED"], "with spaces & $signs");
  // These come from the server's initialize answer. The empty prompts object has to survive
  // parsing, because the presence of the key, not its content, is what announces a kind.
  EXPECT_EQ(cv::json::dump(conn.capabilities().to_json()),
            R"({"prompts":{},"resources":{"subscribe":true},"tools":{"listChanged":true}})");
  ::unsetenv("CV_UPSTREAM_INHERITED");
  ::unsetenv("CV_UPSTREAM_REPLACED");
}

// The fixture's echo tool and its prompt send back the params they received as JSON text, so the
// comparisons show what went over the wire and not what the client meant to send.
TEST_F(UpstreamTest, CallsSendTheirParamsAndUpstreamErrorsArriveUnchanged) {
  ServerConnection conn(stdio_record(fixture_command()), nullptr);
  ASSERT_TRUE(connect(conn).has_value());
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this full expression. That is long enough because block_on returns only when the
  // coroutine has finished.
  rt.block_on([&]() -> Task<void> {
    // Parses the echoed text back into a value. A failed call or text that is not JSON gives null,
    // which then fails the comparison instead of dereferencing an empty result.
    auto text_of = [](const std::expected<Value, cv::mcp::Error>& r) {
      return r ? cv::json::parse((*r)["content"][0]["text"].get<std::string>()).value_or(Value()) : Value();
    };
    auto prompt_text = [](const std::expected<Value, cv::mcp::Error>& r) {
      return r ? cv::json::parse((*r)["messages"][0]["content"]["text"].get<std::string>()).value_or(Value()) : Value();
    };
    Value args{{"a", 1}}, none = Value::object(), prompt_args{{"topic", 5}};
    // Expected params for tools: an empty argument object is still sent as "arguments": {}, not
    // left out.
    Value echo_args{{"name", "echo"}, {"arguments", {{"a", 1}}}}, echo_empty{{"name", "echo"}, {"arguments", none}};
    // Expected params for prompts: without arguments the key is absent altogether, unlike for
    // tools. The topic stays the number 5 and is not turned into a string.
    Value prompt_bare{{"name", "prompt0"}}, prompt_with{{"name", "prompt0"}, {"arguments", {{"topic", 5}}}};
    Value upstream_error{{"code", -32602}, {"message", "Bad things"}, {"data", {{"x", 1}, {"reason", "scripted"}}}};
    std::string echo = "echo", prompt = "prompt0", fail = "fail", uri = "fixture://r/0";
    std::optional<Value> no_prompt_args, topic = prompt_args;

    auto with_args = co_await conn.call_tool(echo, args);
    EXPECT_EQ(text_of(with_args), echo_args);
    auto with_empty = co_await conn.call_tool(echo, none);
    EXPECT_EQ(text_of(with_empty), echo_empty);
    auto bare = co_await conn.get_prompt(prompt, no_prompt_args);
    EXPECT_EQ(prompt_text(bare), prompt_bare);
    auto with = co_await conn.get_prompt(prompt, topic);
    EXPECT_EQ(prompt_text(with), prompt_with);
    auto read = co_await conn.read_resource(uri);
    // The CO_ variants are needed inside coroutines, because gtest's ASSERT macros use a plain
    // return, which a coroutine may not contain.
    CO_ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)["contents"][0]["uri"], uri);

    auto failed = co_await conn.call_tool(fail, none);
    CO_ASSERT_FALSE(failed.has_value());
    // An error need not carry an RPC error, so its presence is checked before it is dereferenced.
    CO_ASSERT_TRUE(failed.error().rpc_error().has_value());
    // Compares code, message and nested data together; rewording the message or dropping data
    // would break the promise that upstream errors pass through unchanged.
    EXPECT_EQ(failed.error().rpc_error()->to_json(), upstream_error);
  }());
}

// connect is deliberately not called. Calls report the state as an RPC error with code -32603,
// while listings and discovery report the same message as a gateway error with the "Server error:
// " prefix, so callers of the two groups see different error types.
TEST_F(UpstreamTest, AnUnconnectedConnectionRefusesCallsAndListings) {
  ServerConnection conn(stdio_record(fixture_command()), nullptr);
  rt.block_on([&]() -> Task<void> {
    std::string echo = "echo", prompt = "p", uri = "u";
    auto none = Value::object();
    std::optional<Value> no_args;
    auto call = co_await conn.call_tool(echo, none);
    CO_ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().rpc_error(), (cv::mcp::RpcError{-32603, "Client is not connected", std::nullopt}));
    EXPECT_FALSE((co_await conn.get_prompt(prompt, no_args)).has_value());
    EXPECT_FALSE((co_await conn.read_resource(uri)).has_value());
    auto tools = co_await conn.list_tools();
    CO_ASSERT_FALSE(tools.has_value());
    EXPECT_EQ(tools.error().display(), "Server error: Client is not connected");
    auto found = co_await conn.discover();
    CO_ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().display(), "Server error: Client is not connected");
  }());
}

// Only the kinds the server announced are listed, every page of them; the first failed listing fails all.
TEST_F(UpstreamTest, DiscoveryListsTheAnnouncedKindsAcrossPages) {
  // A case with a non-empty error is checked for that text only; sizes and requested are then
  // ignored, which is why the failing case leaves them empty.
  struct Case {
    std::string name;
    Value scenario;
    std::vector<std::size_t> sizes;  // tools, prompts, resources, templates
    std::vector<std::string> requested;
    std::string error{};  // empty: success
  };
  // With three tools, the echo tool off and a page size of 1, discovery must follow the cursor
  // through three tools/list requests. An announced kind with no items is still asked once, and
  // one not announced is not asked at all. Announcing resources covers both resources/list and
  // resources/templates/list, so an error from the second fails the whole discovery even though
  // the first succeeded.
  std::vector<Case> cases{
      {"tools only, three pages",
       {{"capabilities", {{"tools", Value::object()}}}, {"tools", 3}, {"echoTool", false}, {"pageSize", 1}},
       {3, 0, 0, 0},
       {"tools/list", "tools/list", "tools/list"}},
      {"nothing announced", {{"capabilities", Value::object()}}, {0, 0, 0, 0}, {}},
      {"empty prompts with listChanged",
       {{"capabilities", {{"prompts", {{"listChanged", true}}}}}, {"prompts", 0}},
       {0, 0, 0, 0},
       {"prompts/list"}},
      {"everything", Value::object(), {3, 1, 1, 1}, {"tools/list", "prompts/list", "resources/list", "resources/templates/list"}},
      {"templates fail",
       {{"capabilities", {{"resources", Value::object()}}},
        {"errors", {{"resources/templates/list", {{"code", -32601}, {"message", "Method not found"}}}}}},
       {},
       {},
       "Server error: Failed to retrieve resource templates: Mcp error: -32601: Method not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConnection conn(stdio_record(fixture_command(), scenario(c.scenario)), nullptr);
    ASSERT_TRUE(connect(conn).has_value());
    auto found = rt.block_on(conn.discover());
    if (!c.error.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().display(), c.error);
      // The result holds no value here, so the success checks below must not run.
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ((std::vector<std::size_t>{found->tools.size(), found->prompts.size(), found->resources.size(),
                                        found->resource_templates.size()}),
              c.sizes);
    // The result also carries the capabilities negotiated at connect, not only the listed items.
    EXPECT_EQ(found->capabilities, conn.capabilities());
    if (c.name == "tools only, three pages") {
      EXPECT_EQ(found->tools[0].name(), "tool0");
      EXPECT_EQ(found->tools[2].name(), "tool2");
    }
    if (c.name == "empty prompts with listChanged") {
      EXPECT_EQ(found->capabilities.to_json(), (Value{{"prompts", {{"listChanged", true}}}}));
    }
    // Asked after discover so that the method log already contains its requests. The handshake
    // methods and the dump call itself have no "/list" in their names and drop out of the filter.
    // Comparing the vectors checks order and repetition too.
    auto d = rt.block_on(dump(conn));
    std::vector<std::string> requested;
    for (auto& m : d["methods"])
      if (m.get<std::string>().find("/list") != std::string::npos) requested.push_back(m);
    EXPECT_EQ(requested, c.requested);
  }
}

// The handler takes 100 notifications; the 101st waits, and with it the whole connection, until one is
// taken. Log messages are not queued; the rest come out in the server's order.
TEST_F(UpstreamTest, TheHandlerChannelHolds100AndThenHoldsTheConnection) {
  // Passed to the notify tool as its marker file. Once it exists the test takes the notifications
  // as sent, so an answer that is still missing points to the reading side.
  auto mark = temp_path("flushed");
  auto conn = std::make_shared<ServerConnection>(
      stdio_record(fixture_command(), scenario({{"floodKinds", {"progress", "message", "progress", "tools"}}})), nullptr);
  ASSERT_TRUE(connect(*conn).has_value());
  // Declared before the task set because the spawned task writes to it through a reference; locals
  // are destroyed in reverse order, so the flag goes last.
  std::atomic<bool> answered{false};
  cv::async::TaskSet tasks(rt.executor());
  // Takes its data as parameters and captures nothing: parameters are copied into the coroutine
  // frame, while captures would sit in a temporary lambda that is gone when this statement ends.
  // The shared pointer also keeps the connection alive for the length of the call.
  tasks.spawn([](std::shared_ptr<ServerConnection> c, std::string mark, std::atomic<bool>& done) -> Task<void> {
    // 135 notifications: 101 of the queued kinds and 34 log messages.
    Value args{{"count", 135}, {"markFile", mark}};
    std::string name = "notify";
    auto r = co_await c->call_tool(std::move(name), std::move(args));
    EXPECT_TRUE(r.has_value());
    done = true;
  }(conn, mark.string(), answered));
  ASSERT_TRUE(cv::test::wait_until([&] { return std::filesystem::exists(mark); }));
  // The answer travels behind the notifications on the same connection, so it cannot be read while
  // the 101st one waits for a free slot.
  EXPECT_FALSE(answered) << "the answer was read while the handler's channel was full";

  auto stream = conn->receive_notifications();
  std::vector<CorvallenClientNotification> items;
  // Taking a single item is enough: the waiting notification moves into the free slot, the
  // connection reads on and the answer arrives, which the next line waits for.
  items.push_back(*rt.block_on(stream.next()));
  EXPECT_TRUE(cv::test::wait_until([&] { return answered.load(); }));
  // Collects the other 100, making 101 with the one taken above.
  for (int i = 1; i < 101; ++i) items.push_back(*rt.block_on(stream.next()));
  for (int i = 0; i < 101; ++i) {
    // Maps the i-th queued item to its 0-based position among all 135 sent. Each group of four has
    // its log message at offset 1, so offsets 0, 2 and 3 remain. For i = 4 this gives 4 + 2 = 6, a
    // progress item; for i = 5 it gives 4 + 3 = 7, a tools item; for i = 100 it gives 132 + 2 =
    // 134, the last one sent.
    int sent = i / 3 * 4 + (i % 3 == 0 ? 0 : i % 3 == 1 ? 2 : 3);  // skip every 4th-from-1 (the log messages)
    SCOPED_TRACE(i);
    if (sent % 4 == 3) {
      EXPECT_EQ(items[i].kind, Kind::ToolListChanged);
      EXPECT_TRUE(items[i].params.is_null());
    } else {
      EXPECT_EQ(items[i].kind, Kind::Progress);
      EXPECT_EQ(items[i].params["progress"], sent);
    }
  }
  std::filesystem::remove(mark);
}

// Drives the client without any server by passing notifications straight to its handler, which
// allows methods and params that the fixture is not asked to send.
TEST(CorvallenClientTest, SixKindsAreQueuedAndASecondStreamWaitsForTheFirst) {
  cv::async::Runtime rt(2);
  auto client = std::make_shared<CorvallenClient>(rt.executor());
  EXPECT_EQ(cv::json::dump(client->initialize_params()),
            R"({"capabilities":{},"clientInfo":{"name":"corvallen","version":"0.1.0"},"protocolVersion":"2025-11-25"})");
  // No kind means that the method is dropped and not queued. keeps_params is false for the
  // list-changed kinds, whose params are replaced by null.
  struct Case {
    std::string method;
    std::optional<Kind> kind;
    bool keeps_params;
  };
  // The last three must be dropped. The capital N in the final one shows that method names are
  // matched case-sensitively.
  std::vector<Case> cases{{"notifications/resources/updated", Kind::ResourceUpdated, true},
                          {"notifications/resources/list_changed", Kind::ResourceListChanged, false},
                          {"notifications/tools/list_changed", Kind::ToolListChanged, false},
                          {"notifications/prompts/list_changed", Kind::PromptListChanged, false},
                          {"notifications/cancelled", Kind::Cancelled, true},
                          {"notifications/progress", Kind::Progress, true},
                          {"notifications/message", std::nullopt, false},
                          {"notifications/tasks/status", std::nullopt, false},
                          {"Notifications/progress", std::nullopt, false}};
  Value params{{"uri", "x://1"}, {"_meta", {{"k", 1}}}};
  // All nine are handled before a stream exists, so the queued ones must wait in the channel. Only
  // six take a slot, far below its 100, so this does not block.
  rt.block_on([&]() -> Task<void> {
    for (auto& c : cases) co_await client->handle_notification(c.method, params);
  }());
  auto first = client->receive_notifications();
  for (auto& c : cases) {
    // The dropped methods stand last in the list; had one been queued, the tool list change
    // expected further down would not be the next item.
    if (!c.kind) continue;
    SCOPED_TRACE(c.method);
    auto item = rt.block_on(first.next());
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->kind, *c.kind);
    EXPECT_EQ(item->method(), c.method);
    EXPECT_EQ(item->params, c.keeps_params ? params : Value());
  }
  // A second stream waits while the first exists: the first still gets the next item.
  rt.block_on(client->handle_notification("notifications/tools/list_changed", Value()));
  // Holds -1 while the second stream has received nothing, -2 if it ended without an item, and the
  // kind's number otherwise. It is declared before the task set because the task keeps a reference
  // to it.
  std::atomic<int> second_got{-1};
  cv::async::TaskSet tasks(rt.executor());
  // Held by a shared pointer so that the spawned coroutine owns a share of the stream while it
  // waits.
  auto second = std::make_shared<NotificationStream>(client->receive_notifications());
  tasks.spawn([](std::shared_ptr<NotificationStream> s, std::atomic<int>& got) -> Task<void> {
    auto item = co_await s->next();
    got = item ? static_cast<int>(item->kind) : -2;
  }(second, second_got));
  auto next = rt.block_on(first.next());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, Kind::ToolListChanged);
  EXPECT_EQ(second_got, -1);
  // Queued while the first stream still exists but not read from it. Moving that stream into the
  // short scope below destroys it, and only then may the waiting second stream take this item.
  rt.block_on(client->handle_notification("notifications/prompts/list_changed", Value()));
  { auto gone = std::move(first); }
  EXPECT_TRUE(cv::test::wait_until([&] { return second_got == static_cast<int>(Kind::PromptListChanged); }));
}

// The 401 hand-over: the challenge text goes to the authorizer once; its token is tried exactly once.
TEST_F(UpstreamTest, AnAuthorizationDemandIsHandedOverOnceAndRetriedOnce) {
  // The metadata address names local port 1, where no answer is expected, so the build's own
  // sign-in fails at discovery. The other cases only compare this text with what the authorizer
  // receives.
  std::string challenge = R"(Bearer resource_metadata="http://127.0.0.1:1/.well-known/oauth-protected-resource")";
  // Demands authorization with that challenge and accepts only the token "good".
  HttpServer server(fixture_command("--http"), scenario({{"auth", {{"challenge", challenge}, {"token", "good"}}}}));
  struct Case {
    std::string name;
    std::optional<std::string> token;  // what the authorizer grants; none: it fails
    bool use_stub;                     // the build's own oauth::authorize
    std::string text;                  // expected error display prefix; empty: connected
  };
  // In the second case the authorizer does grant a token, but the server refuses it. The connect
  // must then fail with its own text and not ask again, which the single recorded call confirms.
  std::vector<Case> cases{
      {"granted", "good", false, ""},
      {"granted but refused again", "bad", false, "Server error: Failed to initialize authenticated MCP client: "},
      {"authorization fails", std::nullopt, false, "Authentication error: denied by test"},
      {"the build's sign-in finds no metadata", std::nullopt, true, "Authentication error: Could not discover OAuth metadata: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case so that the count covers one connect. The authorizer holds a
    // reference to it, so it is declared before the connection that may call it.
    std::vector<std::pair<std::string, std::optional<std::string>>> calls;
    ConnectOptions options;
    // Without an override the connection falls back to the build's own sign-in, which is what the
    // last case needs.
    if (!c.use_stub)
      options.authorize = [&](std::string url, std::optional<std::string> ch, std::shared_ptr<cv::db::CorvallenGatewayDB>)
          -> Task<cv::Result<std::shared_ptr<cv::mcp::AuthProvider>>> {
        // Recorded before the outcome is chosen, so a denied authorization counts as a call too.
        calls.emplace_back(url, ch);
        if (!c.token) co_return std::unexpected(cv::GatewayError::auth("denied by test"));
        co_return std::make_shared<StaticToken>(*c.token);
      };
    ServerConnection conn(http_record(server.url()), nullptr, options);
    auto r = connect(conn);
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display().substr(0, c.text.size()), c.text) << r.error().display();
    }
    if (!c.use_stub) {
      // Fatal, because the next lines index the first call. A count of 2 would mean that a refused
      // token led to another authorization.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].first, server.url());
      EXPECT_EQ(calls[0].second, challenge);
    }
  }
}

// Releasing a live connection ends its whole process group: sh, the server under it and what the server
// started itself.
TEST_F(UpstreamTest, ReleasingAConnectionEndsEveryProcessItStarted) {
  // The trailing "; true" keeps sh alive as the parent: a shell may replace itself with the last
  // command it runs, and then there would be no separate shell process to check. Together with the
  // grandchild that makes three processes.
  auto conn = std::make_shared<ServerConnection>(
      stdio_record(fixture_command() + "; true", scenario({{"spawnGrandchild", true}})), nullptr);
  ASSERT_TRUE(connect(*conn).has_value());
  auto d = rt.block_on(dump(*conn));
  pid_t server = d["pid"], shell = d["ppid"], grandchild = d["grandchild"];
  // If the server's parent were this test process, there would be no shell in between and the wait
  // below would be for the test itself.
  ASSERT_NE(shell, ::getpid());
  // Drops the only reference, so the destructor alone has to end the processes; no explicit close
  // comes before it.
  conn.reset();
  // The grandchild was started by the server and not by the gateway, so ending just the direct
  // child would leave it running.
  for (pid_t pid : {grandchild, server, shell}) EXPECT_TRUE(cv::test::wait_process_gone(pid)) << pid;
}

}  // namespace
}  // namespace cv::proxy
