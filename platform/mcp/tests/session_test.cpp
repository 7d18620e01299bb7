// The MCP client session over stdio against the fixture server: handshake, pagination, answers to the
// server's requests, notification order and back-pressure, bad output from the server, and the end of
// the child's whole process group.
#include <cv/testing/mcp.hpp>
#include <cv/testing/wait.hpp>

#include <cv/async/channel.hpp>
#include <cv/async/runtime.hpp>
#include <cv/async/task_set.hpp>
#include <cv/mcp/session.hpp>
#include <cv/mcp/stdio.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace cv::mcp {
namespace {

using test::fixture_command;
using test::scenario;
using async::Task;

struct Recorder : ClientHandler {
  json::Value params = json::Value{{"protocolVersion", "2025-11-25"},
                                   {"capabilities", json::Value::object()},
                                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
  std::mutex lock;
  std::vector<std::pair<std::string, json::Value>> seen;
  // When set, every notification is also sent here, waiting while it is full.
  std::optional<async::Sender<std::string>> gate;

  json::Value initialize_params() const override { return params; }
  Task<void> on_notification(std::string method, json::Value p) override {
    {
      std::lock_guard lk(lock);
      seen.emplace_back(method, p);
    }
    if (gate) co_await gate->send(method);
  }
  std::size_t count() {
    std::lock_guard lk(lock);
    return seen.size();
  }
};

// Callers pass named values only: g++ 12 mishandles temporaries (a std::string made from a literal, a
// default argument, a braced value) built inside a co_await expression.
Task<std::shared_ptr<Session>> open_session(std::map<std::string, std::string> env, std::shared_ptr<ClientHandler> h,
                                            std::string command) {
  auto t = co_await spawn_stdio(std::move(command), std::move(env));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  co_return co_await Session::start(std::move(*t), std::move(h));
}

// Plain functions, not coroutines: what they build from their arguments (strings from literals, converted
// handlers) is made here, outside the caller's co_await expression.
Task<std::shared_ptr<Session>> open(const std::map<std::string, std::string>& env, const std::shared_ptr<Recorder>& h) {
  return open_session(env, h, fixture_command());
}
Task<std::expected<json::Value, Error>> call(Session& s, const char* method, const json::Value& params) {
  return s.request(method, params);
}
Task<std::expected<std::vector<json::Value>, Error>> list_tools(Session& s) { return s.list_all("tools/list", "tools"); }
Task<std::expected<std::unique_ptr<Transport>, std::string>> spawn(const char* command,
                                                                   const std::map<std::string, std::string>& env) {
  return spawn_stdio(command, env);
}

Task<json::Value> dump(Session& s) {
  json::Value params{{"name", "dump"}};
  auto r = co_await call(s, "tools/call", params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  co_return r ? (*r)["structuredContent"] : json::Value();
}

class SessionTest : public ::testing::Test {
 protected:
  async::Runtime rt{2};
};

TEST_F(SessionTest, HandshakeSendsTheHandlersParamsThenInitialized) {
  rt.block_on([&]() -> Task<void> {
    auto h = std::make_shared<Recorder>();
    auto env1 = scenario({{"protocolVersion", "2025-06-18"}});
    auto s = co_await open(env1, h);
    auto init = co_await s->initialize();
    EXPECT_TRUE(init.has_value());
    EXPECT_EQ((*init)["serverInfo"]["name"], "fixture");
    EXPECT_EQ(s->initialize_result(), *init);
    auto d = co_await dump(*s);
    EXPECT_EQ(d["initialize"], h->params);
    EXPECT_EQ(d["methods"][0], "initialize");
    EXPECT_EQ(d["methods"][1], "notifications/initialized");
  }());
}

TEST_F(SessionTest, UnsupportedProtocolVersionFailsTheHandshake) {
  rt.block_on([&]() -> Task<void> {
    auto env2 = scenario({{"protocolVersion", "1999-01-01"}});
    auto h = std::make_shared<Recorder>();
    auto s = co_await open(env2, h);
    auto init = co_await s->initialize();
    CO_ASSERT_FALSE(init.has_value());
    EXPECT_EQ(init.error().kind(), Error::Kind::Initialize);
    EXPECT_NE(init.error().display().find("1999-01-01"), std::string::npos);
  }());
}

TEST_F(SessionTest, ListingFollowsCursorsAndStopsOnARepeatedOne) {
  rt.block_on([&]() -> Task<void> {
    auto env3 = scenario({{"tools", 5}, {"pageSize", 2}, {"echoTool", false}});
    auto h = std::make_shared<Recorder>();
    auto s = co_await open(env3, h);
    EXPECT_TRUE(co_await s->initialize());
    auto tools = co_await list_tools(*s);
    EXPECT_TRUE(tools.has_value());
    std::vector<std::string> names;
    for (auto& t : *tools) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"tool0", "tool1", "tool2", "tool3", "tool4"}));
    auto d = co_await dump(*s);
    EXPECT_EQ(std::count(d["methods"].begin(), d["methods"].end(), "tools/list"), 3);

    auto env4 = scenario({{"tools", 5}, {"pageSize", 2}, {"repeatCursor", true}});
    auto h4 = std::make_shared<Recorder>();
    auto looping = co_await open(env4, h4);
    EXPECT_TRUE(co_await looping->initialize());
    auto r = co_await list_tools(*looping);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Protocol);
    EXPECT_NE(r.error().display().find("repeated the cursor"), std::string::npos);
  }());
}

TEST_F(SessionTest, ServerRequestsGetPingAnsweredAndOthersMethodNotFound) {
  rt.block_on([&]() -> Task<void> {
    std::map<std::string, std::string> no_env;
    auto h = std::make_shared<Recorder>();
    auto s = co_await open(no_env, h);
    EXPECT_TRUE(co_await s->initialize());
    json::Value params{{"name", "ask_client"}};
    auto r = co_await call(*s, "tools/call", params);
    CO_ASSERT_TRUE(r.has_value());
    auto& sc = (*r)["structuredContent"];
    EXPECT_EQ(sc["ping"]["result"], json::Value::object());
    EXPECT_EQ(sc["other"]["error"]["code"], -32601);
    EXPECT_FALSE(sc["ping"].contains("error"));
  }());
}

TEST_F(SessionTest, UpstreamErrorKeepsCodeMessageAndData) {
  rt.block_on([&]() -> Task<void> {
    std::map<std::string, std::string> no_env;
    auto h = std::make_shared<Recorder>();
    auto s = co_await open(no_env, h);
    EXPECT_TRUE(co_await s->initialize());
    json::Value params{{"name", "fail"}};
    auto r = co_await call(*s, "tools/call", params);
    CO_ASSERT_FALSE(r.has_value());
    CO_ASSERT_EQ(r.error().kind(), Error::Kind::Rpc);
    EXPECT_EQ(*r.error().rpc_error(), (RpcError{-32602, "Bad things", json::Value{{"x", 1}, {"reason", "scripted"}}}));
  }());
}

// A handler that waits holds the connection up: no answer is read while it waits, and the
// notifications come out in the order the server sent them.
TEST_F(SessionTest, NotificationsArriveInOrderAndAWaitingHandlerHoldsTheConnection) {
  auto h = std::make_shared<Recorder>();
  auto [tx, rx] = async::make_channel<std::string>(rt.executor(), 3);
  h->gate = tx;
  auto s = rt.block_on([&]() -> Task<std::shared_ptr<Session>> {
    auto env = scenario({{"floodKinds", {"progress", "tools"}}});
    auto s = co_await open(env, h);
    EXPECT_TRUE(co_await s->initialize());
    co_return s;
  }());
  std::atomic<bool> answered{false};
  async::TaskSet tasks(rt.executor());
  tasks.spawn([](std::shared_ptr<Session> s, std::atomic<bool>& done) -> Task<void> {
    json::Value params{{"name", "notify"}, {"arguments", {{"count", 10}}}};
    auto r = co_await call(*s, "tools/call", params);
    EXPECT_TRUE(r.has_value());
    done = true;
  }(s, answered));
  // Three fit in the gate and the fourth waits in the handler, so the answer, sent after all ten,
  // cannot have been read.
  EXPECT_TRUE(cv::test::wait_until([&] { return h->count() == 4; }));
  EXPECT_FALSE(answered);
  rt.block_on([&]() -> Task<void> {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE((co_await rx.receive()).has_value());
  }());
  EXPECT_TRUE(cv::test::wait_until([&] { return answered.load(); }));
  std::lock_guard lk(h->lock);
  ASSERT_EQ(h->seen.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(h->seen[i].first, i % 2 ? "notifications/tools/list_changed" : "notifications/progress");
    if (i % 2 == 0) {
      EXPECT_EQ(h->seen[i].second["progress"], i);
    }
  }
}

// Bad output: lines that are not JSON (invalid UTF-8 among them, or nested too deep to take) are skipped; an
// answer cut short after its id fails its call alone; a server that dies or closes its output fails the
// calls that are waiting, and later ones.
TEST_F(SessionTest, BadServerOutputSkipsLinesOrFailsTheCall) {
  struct Case {
    const char* tool;
    std::optional<Error::Kind> fails;
  };
  for (auto c : {Case{"garbage", {}}, Case{"deep", {}}, Case{"garbled", Error::Kind::Protocol},
                 Case{"crash", Error::Kind::Closed}, Case{"close", Error::Kind::Closed}}) {
    SCOPED_TRACE(c.tool);
    rt.block_on([&]() -> Task<void> {
      auto env6 = scenario({{"garbage", true}});
      auto h = std::make_shared<Recorder>();
      auto s = co_await open(env6, h);
      EXPECT_TRUE(co_await s->initialize());  // the handshake itself came after two bad lines
      json::Value params{{"name", c.tool}};
      auto r = co_await call(*s, "tools/call", params);
      EXPECT_EQ(r.has_value(), !c.fails) << (r ? "" : r.error().display());
      if (c.fails) {
        EXPECT_EQ(r.error().kind(), *c.fails) << r.error().display();
        const bool closed = *c.fails == Error::Kind::Closed;
        json::Value none;
        auto again = co_await call(*s, "ping", none);
        EXPECT_EQ(again.has_value(), !closed);
        EXPECT_EQ(s->is_closed(), closed);
      }
    }());
  }
}

// Dropping a session ends the whole group: sh, the node server under it, and a process the server
// started itself; our own child is reaped. No child inherits a socket of ours.
TEST_F(SessionTest, DroppingTheSessionEndsTheProcessGroupAndLeaksNoSocket) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  struct stat st{};
  ASSERT_EQ(::fstat(acceptor.native_handle(), &st), 0);
  std::string socket_link = "socket:[" + std::to_string(st.st_ino) + "]";

  pid_t sh = -1, server = -1, grandchild = -1;
  std::vector<std::string> server_fds;
  rt.block_on([&]() -> Task<void> {
    // "exec" is avoided on purpose: the shell stays between us and node, as with npx.
    auto env7 = scenario({{"spawnGrandchild", true}});
    auto command = fixture_command() + "; true";
    auto t = co_await spawn_stdio(std::move(command), std::move(env7));
    EXPECT_TRUE(t.has_value());
    sh = stdio_child_pid(**t);
    std::shared_ptr<ClientHandler> h = std::make_shared<Recorder>();
    auto s = co_await Session::start(std::move(*t), std::move(h));
    EXPECT_TRUE(co_await s->initialize());
    auto d = co_await dump(*s);
    server = d["pid"];
    grandchild = d["grandchild"];
    EXPECT_EQ(d["ppid"], sh);
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/fd"))
      server_fds.push_back(std::filesystem::read_symlink(e.path()).string());
  }());
  EXPECT_GT(sh, 0);
  EXPECT_NE(server, sh);
  for (const auto& link : server_fds) EXPECT_NE(link, socket_link);
  EXPECT_TRUE(cv::test::wait_process_gone(grandchild));
  EXPECT_TRUE(cv::test::wait_process_gone(server));
  EXPECT_TRUE(cv::test::wait_process_gone(sh));
  EXPECT_TRUE(cv::test::wait_until([&] { return ::access(("/proc/" + std::to_string(sh)).c_str(), F_OK) != 0; }));
}

TEST_F(SessionTest, ShIsFoundInThePathOfTheChildsOwnEnvironment) {
  auto dir = std::filesystem::temp_directory_path() / ("cv-sh-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "used";
  {
    std::ofstream sh(dir / "sh");
    sh << "#!/bin/dash\necho yes > " << marker.string() << "\nexec /bin/dash \"$@\"\n";
  }
  std::filesystem::permissions(dir / "sh", std::filesystem::perms::owner_all);
  rt.block_on([&]() -> Task<void> {
    std::map<std::string, std::string> own{{"PATH", dir.string()}}, none{{"PATH", "/nonexistent"}},
        nul_env{{"A", std::string("x\0y", 3)}};
    auto t = co_await spawn("true", own);
    CO_ASSERT_TRUE(t.has_value());
    EXPECT_FALSE((co_await (*t)->receive()).has_value());  // runs to its end
    auto missing = co_await spawn("true", none);
    CO_ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto nul = co_await spawn("true", nul_env);
    EXPECT_FALSE(nul.has_value());
  }());
  EXPECT_TRUE(cv::test::wait_until([&] { return std::filesystem::exists(marker); }));
  std::filesystem::remove_all(dir);
}

// Many sessions opened and dropped, some ending on their own: no descriptor of ours stays behind once
// their children are gone (pipes, pidfds).
TEST_F(SessionTest, DroppedSessionsLeaveNoDescriptorBehind) {
  auto count_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // One round first, so that lazily created runtime descriptors (epoll, eventfd) are not counted.
  auto round = [&](const char* tool) {
    return rt.block_on([&]() -> Task<pid_t> {
      auto command = fixture_command();
      std::map<std::string, std::string> no_env;
      auto t = co_await spawn_stdio(std::move(command), std::move(no_env));
      if (!t) co_return -1;
      pid_t pid = stdio_child_pid(**t);
      std::shared_ptr<ClientHandler> h = std::make_shared<Recorder>();
      auto s = co_await Session::start(std::move(*t), std::move(h));
      EXPECT_TRUE(co_await s->initialize());
      json::Value params{{"name", tool}};
      co_await call(*s, "tools/call", params);
      co_return pid;
    }());
  };
  EXPECT_TRUE(cv::test::wait_process_gone(round("echo")));
  auto before = count_fds();
  std::vector<pid_t> pids;
  for (const char* tool : {"echo", "crash", "close", "echo", "crash"}) pids.push_back(round(tool));
  for (pid_t pid : pids) EXPECT_TRUE(cv::test::wait_process_gone(pid));
  // The reaper thread may still hold the first round's pidfd when `before` is taken, so the
  // count may end lower; five leaking rounds would end well above it.
  EXPECT_TRUE(cv::test::wait_until([&] { return count_fds() <= before; })) << count_fds() << " vs " << before;
}

}  // namespace
}  // namespace cv::mcp
