// The gateway inside the test process, where its log records can be read: connection bookkeeping,
// "log/message", stopping, and discovery under its time limit.
#include <cv/testing/gateway.hpp>
#include <cv/testing/mcp.hpp>
#include <cv/testing/raw_ws.hpp>

#include <cv/async/runtime.hpp>
#include <cv/gateway/api/gateway.hpp>
#include <cv/gateway/api/memory_policy.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/log/log.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Every mallopt of this test program lands here, ahead of the C library's, so that a test sees who sets the
// process's heap settings (the sanitizers' allocator would ignore them anyway).
namespace {
// The gateway's own threads may call mallopt too, so the list is touched only under this lock.
std::mutex mallopt_lock;
// Each entry is one call as (param, value), in the order the calls came.
std::vector<std::pair<int, int>> mallopt_calls;
}  // namespace
// C linkage and the C library's exact signature are what make the linker bind mallopt calls here.
// Nothing is passed on, so in this program no heap setting really changes.
extern "C" int mallopt(int param, int value) noexcept {
  std::lock_guard lk(mallopt_lock);
  mallopt_calls.emplace_back(param, value);
  // For mallopt 1 means success and 0 an error, so a caller that checks the result carries on as
  // usual.
  return 1;
}

namespace cv::test {
namespace {

using namespace std::chrono_literals;
using cv::api::CorvallenGateway;

// googletest builds a new fixture for each test, so every test has its own directory, runtime and
// gateway, and no events left over from another test.
class InProcess : public ::testing::Test {
 protected:
  // Only creates the gateway; nothing listens until start_server. Port 0 lets the system pick a
  // free port. A failed ASSERT here makes googletest skip the test body, so the tests may use
  // gateway_ unchecked.
  void SetUp() override {
    auto gw = rt_.block_on(CorvallenGateway::create(dir_.path(), {"127.0.0.1", 0}));
    ASSERT_TRUE(gw) << gw.error();
    gateway_ = std::make_shared<const CorvallenGateway>(std::move(*gw));
  }

  // Starts the server on the runtime and blocks until it reports its port, so a caller can connect
  // at once. The run's result stays in done_ for stop_server.
  std::uint16_t start_server() {
    control_ = std::make_shared<cv::api::ServerControl>();
    // The promise is shared because the callback holding it lives on in control_ after this
    // function has returned. It can be set once only: a second set_value would throw.
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    control_->on_listening = [bound](const cv::api::SocketAddr& a) { bound->set_value(a.port); };
    done_ = boost::asio::co_spawn(rt_.executor(), CorvallenGateway::start(gateway_, control_), boost::asio::use_future);
    return bound->get_future().get();
  }

  // Asks for the stop, then blocks until the server's coroutine has returned, so log records of
  // the shutdown are complete afterwards. A future gives its value once, so each start_server
  // allows a single stop_server.
  void stop_server() {
    control_->stop();
    auto result = done_.get();
    EXPECT_TRUE(result) << result.error();
  }

  // Members are destroyed from last to first: the gateway handle goes before the runtime it was
  // created on, and the directory outlives both. Keep this order when adding members.
  TempDir dir_;
  cv::async::Runtime rt_{4};
  std::shared_ptr<const CorvallenGateway> gateway_;
  std::shared_ptr<cv::api::ServerControl> control_;
  std::future<std::expected<void, std::string>> done_;
};

// Matches by prefix and keeps the captured order, so "client:" gathers the records of every client
// id and a test can compare them by index.
std::vector<cv::log::Record> records_for(const cv::log::Capture& cap, std::string_view target_prefix) {
  std::vector<cv::log::Record> out;
  for (auto& r : cap.records())
    if (r.target.starts_with(target_prefix)) out.push_back(r);
  return out;
}

// A round trip used as a barrier. The session handles one message at a time, so the reply proves
// that everything sent earlier on this socket has been handled. The id goes into the JSON
// unescaped, so it must hold no quotes or backslashes. A failed ASSERT leaves only this helper,
// not the calling test.
void probe(RawWs& ws, const std::string& id) {
  ws.send_text(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})");
  ASSERT_NE(ws.read_text().find(id), std::string::npos);
}

// Only the exact words "error", "warn" and "debug" change the level; "warning" and "WARN" fall
// back to Info. A member of the wrong type keeps its default: clientId 7 gives "unknown_connector"
// and the message ["x"] gives an empty text.
TEST_F(InProcess, LogMessageUsesTheParamsClientIdAndExactLevelWords) {
  const auto port = start_server();
  cv::log::Capture capture;
  struct Case {
    std::string params;
    cv::log::Level level;
    std::string target;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"clientId":"c1","level":"error","message":"e"})", cv::log::Level::Error, "client:c1", "e"},
      {R"({"clientId":"c1","level":"warn","message":"w"})", cv::log::Level::Warn, "client:c1", "w"},
      {R"({"clientId":"c1","level":"debug","message":"d"})", cv::log::Level::Debug, "client:c1", "d"},
      {R"({"clientId":"c1","level":"warning","message":"w2"})", cv::log::Level::Info, "client:c1", "w2"},
      {R"({"clientId":"c1","level":"WARN","message":"w3"})", cv::log::Level::Info, "client:c1", "w3"},
      {R"({"clientId":7,"level":1,"message":["x"]})", cv::log::Level::Info, "client:unknown_connector", ""},
      {R"("not an object")", cv::log::Level::Info, "client:unknown_connector", ""},
  };
  // The query carries a different id, which would turn up in a record's target if the session took
  // the client's name from there.
  RawWs ws(port, "client_id=query-id");
  for (const auto& c : cases) ws.send_text(R"({"jsonrpc":"2.0","method":"log/message","params":)" + c.params + "}");
  // One more message with no params at all, which must still be logged, with every default. It
  // accounts for the extra record expected below.
  ws.send_text(R"({"jsonrpc":"2.0","method":"log/message"})");
  // Log messages get no reply, so without this round trip the records could be read before they
  // are written.
  probe(ws, "after-logs");

  auto logged = records_for(capture, "client:");
  // Fatal, because the loop below indexes logged by case.
  ASSERT_EQ(logged.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].params);
    EXPECT_EQ(logged[i].level, cases[i].level);
    EXPECT_EQ(logged[i].target, cases[i].target);
    EXPECT_EQ(logged[i].text, cases[i].text);
  }
  EXPECT_EQ(logged.back().target, "client:unknown_connector");
  EXPECT_EQ(logged.back().level, cv::log::Level::Info);
  stop_server();
}

// Two connections end in different ways, one with a close frame and one by dropping the socket.
// Both must be counted out and have their proxy removed.
TEST_F(InProcess, ConnectionsAreCountedAndCleanedUpInFull) {
  const auto port = start_server();
  cv::log::Capture capture;
  auto first = std::make_unique<RawWs>(port);
  probe(*first, "one");
  {
    RawWs second(port);
    probe(second, "two");
    // Opcode 0x8 is a close frame. Its payload is the status code in network byte order: 0x03E8 is
    // 1000, a normal closure.
    second.send_frame(0x8, std::string("\x03\xE8", 2));
    // The session removes the client from the map before it answers the close, so once this frame
    // is here the second connection is no longer registered.
    EXPECT_EQ(second.read_frame().opcode, 0x8);
  }
  probe(*first, "one-again");
  // No close frame is sent, so the session's read ends with the end of the stream or an error
  // instead of a close.
  first->close_socket();
  // The stop waits for every connection's clean-up.
  stop_server();

  std::vector<std::string> texts;
  for (auto& r : records_for(capture, "system:rest_server")) texts.push_back(r.text);
  auto count = [&](std::string_view needle) {
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(needle) != std::string::npos; });
  };
  // The totals go 1, 2 as the connections come and the remainders 1, 0 as they leave. Each exactly
  // once means that no connection was counted twice or missed.
  EXPECT_EQ(count("(total: 1)"), 1);
  EXPECT_EQ(count("(total: 2)"), 1);
  EXPECT_EQ(count("(remaining: 1)"), 1);
  EXPECT_EQ(count("(remaining: 0)"), 1);
  // Only the second connection sent a close frame, while the removal in the next check happens for
  // both.
  EXPECT_EQ(count("WebSocket connection closed by client: rest-ws-"), 1);
  EXPECT_EQ(count("Removed proxy for WebSocket client: rest-ws-"), 2);
  for (auto& t : texts) {
    if (!t.starts_with("New WebSocket connection: ")) continue;
    const std::string id = t.substr(std::string("New WebSocket connection: ").size());
    ASSERT_TRUE(id.starts_with("rest-ws-"));
    // The prefix "rest-ws-" is 8 characters long, so this leaves the number alone.
    const std::string digits = id.substr(8);
    // Twenty digits is the longest a 64-bit unsigned number gets (18446744073709551615). A leading
    // zero is allowed only for "0" itself.
    EXPECT_TRUE(!digits.empty() && digits.size() <= 20 && (digits == "0" || digits[0] != '0')) << id;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << id;
  }
}

TEST_F(InProcess, StartTaskReportsOnlyAfterTheServerEnds) {
  cv::log::Capture capture;
  // A taken port: the task logs the launch failure and ends; the gateway object stays usable.
  const auto port = start_server();
  // Creating a gateway on a taken port succeeds, since the port is bound only at the start. It
  // gets its own directory, so the two gateways share no store.
  auto second = rt_.block_on(CorvallenGateway::create(dir_.path() / "second", {"127.0.0.1", port}));
  ASSERT_TRUE(second);
  auto other = std::make_shared<const CorvallenGateway>(std::move(*second));
  rt_.block_on(cv::api::gateway_start_task(other));
  EXPECT_TRUE(capture.contains(cv::log::Level::Error, "app_lib",
                               "Error starting gateway: Failed to launch Beast: Address already in use"));
  EXPECT_FALSE(capture.contains(cv::log::Level::Info, "app_lib", "Gateway started successfully"));
  auto events = rt_.block_on(other->db()->get_system_events(std::nullopt, std::nullopt));
  EXPECT_TRUE(events) << "the store still answers";

  // A running server: success is logged once it has stopped.
  stop_server();
  auto control = std::make_shared<cv::api::ServerControl>();
  auto bound = std::make_shared<std::promise<void>>();
  control->on_listening = [bound](const cv::api::SocketAddr&) { bound->set_value(); };
  auto task = boost::asio::co_spawn(rt_.executor(), cv::api::gateway_start_task(gateway_, control), boost::asio::use_future);
  // Waits until the server listens. From here to the stop the task is still running, so the
  // success record must not be there yet.
  bound->get_future().get();
  EXPECT_FALSE(capture.contains(cv::log::Level::Info, "app_lib", "Gateway started successfully"));
  // The record names the configured address, hence port 0 and not the port the system picked.
  EXPECT_TRUE(capture.contains(cv::log::Level::Info, "system:rest_server", "REST API server starting on 127.0.0.1:0"));
  control->stop();
  // Returns once the task has ended, which is when the success record may be expected.
  task.get();
  EXPECT_TRUE(capture.contains(cv::log::Level::Info, "app_lib", "Gateway started successfully"));
}

// The heap settings hold for the whole process: the program sets them in its main, and a gateway started
// inside a process leaves them as they are.
TEST_F(InProcess, StartingAGatewayLeavesTheProcessHeapSettingsAlone) {
  // Takes the recorded calls and leaves the list empty, so each check sees only what came after
  // the one before.
  auto calls = [] {
    std::lock_guard lk(mallopt_lock);
    return std::exchange(mallopt_calls, {});
  };
  start_server();
  stop_server();
  // This first take also covers SetUp, so creating the gateway must leave the settings alone as
  // well.
  EXPECT_TRUE(calls().empty()) << "starting a gateway changed the process's heap settings";
  cv::api::set_memory_policy();
  // The comparison includes the order: first the mmap threshold, 64 << 20 = 67108864 bytes (64
  // MiB), then the trim threshold, 16 << 20 = 16777216 bytes (16 MiB).
  EXPECT_EQ(calls(), (std::vector<std::pair<int, int>>{{M_MMAP_THRESHOLD, 64 << 20}, {M_TRIM_THRESHOLD, 16 << 20}}));
}

TEST_F(InProcess, DiscoveryOfAServerThatHangsIsAbandonedAtTheLimit) {
  cv::log::Capture capture;
  // The process id keeps test programs running at the same time from finding each other's child.
  const std::string marker = "cv-discovery-hang-" + std::to_string(::getpid());
  cv::ServerFormData form;
  form.name = "hangs";
  form.transport = "stdio";
  // To a shell everything after # is a comment, so the marker can be found in the command line
  // without becoming an argument of sleep. The sleep far outlasts both the limit and the wait
  // below, so the child cannot seem cleaned up by ending on its own.
  form.command = "sleep 1000 # " + marker;
  auto result = rt_.block_on(CorvallenGateway::discover_with_limit(gateway_, form, 1000ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cv::GatewayError::timeout("Discovery timed out after 1 seconds"));
  // The child may end a little after the result is returned, so this polls for up to ten seconds.
  EXPECT_TRUE(wait_no_process_with_marker(marker, 10s)) << "the child of the abandoned discovery is still running";
  EXPECT_TRUE(capture.contains(cv::log::Level::Error, "system:api", "Discovery timed out after 1 seconds"));
  auto events = rt_.block_on(gateway_->db()->get_system_events(std::nullopt, std::nullopt));
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  // A timeout leaves an event in the store, unlike the failures of perform_discovery, which leave
  // none.
  EXPECT_EQ(events->front().event_type, "server.discovery.timeout");
  EXPECT_EQ(events->front().payload, "Discovery timed out after 1 seconds");
}

TEST_F(InProcess, DiscoveryListsTheServerAndRecordsTheEvent) {
  cv::ServerFormData form;
  form.name = "fixture";
  form.transport = "stdio";
  form.command = "node " + (source_dir() / "tools/fixture_server/fixture.mjs").string();
  // The fixture adds its echo tool to the three asked for, which is why four tools are expected
  // here and in the event's text.
  form.env = cv::EnvMap{{"FIXTURE_SCENARIO", R"({"tools":3,"prompts":2,"resources":1,"templates":4})"}};
  auto result = rt_.block_on(CorvallenGateway::perform_discovery(gateway_, form));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->tools.size(), 4u);  // three and the echo tool
  EXPECT_EQ(result->prompts.size(), 2u);
  EXPECT_EQ(result->resources.size(), 1u);
  EXPECT_EQ(result->resource_templates.size(), 4u);
  auto events = rt_.block_on(gateway_->db()->get_system_events(1, std::nullopt));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().event_type, "server.discovered");
  EXPECT_EQ(events->front().payload, "Discovered 4 tools, 2 prompts, 1 resources, and 4 resource templates");
}

// Each error must carry "Failed to connect to server: " a single time, in front of the inner
// error's own text. The whole error is compared, so a second wrapping would fail the test.
TEST_F(InProcess, DiscoveryFailuresAreWrappedOnce) {
  struct Case {
    std::string transport;
    std::optional<std::string> command, url;
    cv::GatewayError expected;
  };
  // Each row has one fault. The sse row does have a URL, so only its transport can be refused; the
  // other two lack the one field their transport needs.
  const std::vector<Case> cases = {
      {"sse", std::nullopt, "http://127.0.0.1:1/mcp",
       cv::GatewayError::connection("Failed to connect to server: Configuration error: Unsupported transport type: sse")},
      {"stdio", std::nullopt, std::nullopt,
       cv::GatewayError::connection(
           "Failed to connect to server: Configuration error: Command not defined in server configuration")},
      {"http", std::nullopt, std::nullopt,
       cv::GatewayError::connection("Failed to connect to server: Configuration error: URL not defined in server configuration")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    cv::ServerFormData form;
    form.name = "broken";
    form.transport = c.transport;
    form.command = c.command;
    form.url = c.url;
    auto result = rt_.block_on(CorvallenGateway::perform_discovery(gateway_, form));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << result.error().display();
  }
  // A command that exits before the handshake fails the connection, not the listing.
  cv::ServerFormData form;
  form.name = "exits";
  form.transport = "stdio";
  // The command itself is valid, so this gets past the configuration checks and fails only when
  // the process ends without answering.
  form.command = "exit 3";
  auto result = rt_.block_on(CorvallenGateway::perform_discovery(gateway_, form));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), cv::GatewayError::Kind::Connection);
  // Only the start is compared, as the rest depends on how the client reports the lost process.
  EXPECT_TRUE(result.error().text().starts_with("Failed to connect to server: Server error: Failed to initialize client: "))
      << result.error().text();
  // All four failures above used this gateway's store, so one look at the end covers them all.
  auto events = rt_.block_on(gateway_->db()->get_system_events(std::nullopt, std::nullopt));
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty()) << "no event on error paths";
}

// Discovery drops the notifications nobody relays: a server that sends far more than the handler's
// channel holds, during the handshake and during a listing, is still discovered.
TEST_F(InProcess, DiscoveryDrainsNotificationsForTheLifeOfItsConnection) {
  cv::ServerFormData form;
  form.name = "chatty";
  form.transport = "stdio";
  form.command = cv::mcp::test::fixture_command();
  form.env = cv::mcp::test::scenario(
      {{"tools", 2}, {"floodBeforeInit", 150}, {"floodOnList", 250}, {"floodKinds", {"progress", "tools"}}});
  auto result = rt_.block_on(CorvallenGateway::perform_discovery(gateway_, form));
  ASSERT_TRUE(result) << result.error().display();
  // The two tools asked for and the fixture's echo tool.
  EXPECT_EQ(result->tools.size(), 3u);
}

// server-everything, from node_modules: the same catalogue over stdio and over Streamable HTTP.
TEST_F(InProcess, ServerEverythingDiscoversTheSameOverStdioAndHttp) {
  const std::string everything = (source_dir() / "node_modules/.bin/mcp-server-everything").string();
  cv::ServerFormData stdio;
  stdio.name = "everything";
  stdio.transport = "stdio";
  stdio.command = everything;
  auto over_stdio = rt_.block_on(CorvallenGateway::perform_discovery(gateway_, stdio));
  ASSERT_TRUE(over_stdio) << over_stdio.error().display();

  // Port 0 lets the system choose, so the address has to be taken from server.url() once the
  // server is up.
  cv::mcp::test::HttpServer server(
      everything + " streamableHttp",
      {{"PORT", "0"}, {"NODE_OPTIONS", "--require " + (source_dir() / "tools/fixture_server/loopback.cjs").string()}});
  cv::ServerFormData http;
  http.name = "everything";
  http.transport = "http";
  http.url = server.url();
  auto over_http = rt_.block_on(CorvallenGateway::perform_discovery(gateway_, http));
  ASSERT_TRUE(over_http) << over_http.error().display();

  // These checks come first because two empty catalogues would also compare equal. Lower bounds
  // are used so that the test does not depend on the package's exact number of tools.
  EXPECT_GE(over_stdio->tools.size(), 10u);
  EXPECT_FALSE(over_stdio->prompts.empty());
  EXPECT_FALSE(over_stdio->resources.empty());
  EXPECT_FALSE(over_stdio->resource_templates.empty());
  // Comparing the JSON text covers every field that to_json writes, and the order of the items
  // too, and a mismatch prints readably.
  auto texts = [](const auto& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(cv::json::dump(i.to_json()));
    return out;
  };
  EXPECT_EQ(texts(over_stdio->tools), texts(over_http->tools));
  EXPECT_EQ(texts(over_stdio->prompts), texts(over_http->prompts));
  EXPECT_EQ(texts(over_stdio->resources), texts(over_http->resources));
  EXPECT_EQ(texts(over_stdio->resource_templates), texts(over_http->resource_templates));
  EXPECT_EQ(over_stdio->capabilities, over_http->capabilities);
}

// The set includes the handle that the listing itself has open on the directory, which is closed
// again by the time the function returns.
std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

// What the gateway opens must not reach a child that anyone in the process starts: the listening socket,
// a client's connection and the database among them.
class Descriptors : public InProcess {
 protected:
  // The snapshot must come before the base SetUp, or the descriptors opened while creating the
  // gateway, such as the database's, would count as old and go unchecked. The runtime is a member
  // and already built, so what it opened in its constructor is left out.
  void SetUp() override {
    before_ = open_fds();
    InProcess::SetUp();
  }
  std::set<int> before_;
};

TEST_F(Descriptors, EveryOneTheGatewayOpensIsCloseOnExec) {
  const auto port = start_server();
  RawWs ws(port);
  ASSERT_EQ(ws.status(), 101);
  // Waiting for the answer makes sure the connection is upgraded and its session is running when
  // the descriptors are listed.
  ws.send_text(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fds","version":"1"}}})");
  ASSERT_NE(ws.read_text().find(R"("id":0)"), std::string::npos);
  // A query, so that the database has been used and is open before the listing.
  ASSERT_TRUE(rt_.block_on(gateway_->db()->get_all_servers()).has_value());

  std::string inherited;
  std::size_t checked = 0;
  for (const int fd : open_fds()) {
    // The client's end of the socket lives in this same process but belongs to the test, so it is
    // skipped along with the older descriptors.
    if (before_.contains(fd) || fd == ws.fd()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed meanwhile (the listing's own handle)
    ++checked;
    if (!(flags & FD_CLOEXEC)) {
      // With an error code, a descriptor closed in the meantime gives an empty path instead of an
      // exception.
      std::error_code ec;
      inherited += std::to_string(fd) + " -> " + std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() + "\n";
    }
  }
  // All offenders are collected first, so a failure names each descriptor and what it points to.
  EXPECT_EQ(inherited, "");
  EXPECT_GE(checked, 3u);  // at least the listener, the connection and the database
  ws.close_socket();
  stop_server();
}

}  // namespace
}  // namespace cv::test
