// The connector WebSocket endpoint frame by frame, against a real gateway process with an empty
// catalogue: what the endpoint answers itself, what it forwards, and which inputs end a connection.
#include <cv/testing/gateway.hpp>
#include <cv/testing/raw_ws.hpp>
#include <cv/testing/wait.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <string>
#include <vector>

namespace cv::test {
namespace {

using namespace std::chrono_literals;

class WsEndpoint : public SharedGateway {
 protected:

  // A ping that the proxy engine answers; its reply proves that nothing was sent before it.
  static void expect_only_probe_answer(RawWs& ws, const std::string& probe_id) {
    ws.send_text(R"({"jsonrpc":"2.0","id":")" + probe_id + R"(","method":"ping"})");
    const std::string reply = ws.read_text();
    EXPECT_NE(reply.find(R"("id":")" + probe_id + "\""), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("result")"), std::string::npos) << reply;
  }
};

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(WsEndpoint, TextThatIsNotJsonGetsTheParseErrorAndTheConnectionStaysOpen) {
  struct Case {
    std::string text;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"hello", "expected value at line 1 column 1"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
  };
  RawWs ws(gateway_->port());
  ASSERT_EQ(ws.status(), 101);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    ws.send_text(c.text);
    EXPECT_EQ(ws.read_text(),
              R"({"error":{"code":-32700,"data":")" + c.data + R"(","message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  }
  expect_only_probe_answer(ws, "after-parse-errors");
}

TEST_F(WsEndpoint, ProxyErrorsAreAnsweredOnlyWhenTheMessageHasAnId) {
  struct Case {
    std::string message;
    std::string reply;  // empty: nothing is sent
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":5})", R"({"error":{"code":-32603,"message":"Internal error"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":5})",
       R"({"error":{"code":-32603,"message":"Internal error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":5,"id":{"z":1,"a":[true]},"jsonrpc":"2.0"})",
       R"({"error":{"code":-32603,"message":"Internal error"},"id":{"a":[true],"z":1},"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":5})", ""},
      {R"([1,2,3])", ""},
      {R"(42)", ""},
      {R"("text")", ""},
      {nested_arrays(127), ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"log/message","params":{"clientId":"c","level":"info","message":"m"}})", ""},
      {R"({"jsonrpc":"2.0","method":"log/message"})", ""},
  };
  RawWs ws(gateway_->port());
  ASSERT_EQ(ws.status(), 101);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    ws.send_text(c.message);
    if (!c.reply.empty()) {
      EXPECT_EQ(ws.read_text(), c.reply);
    }
    expect_only_probe_answer(ws, "probe" + std::to_string(n++));
  }
}

TEST_F(WsEndpoint, ControlAndFragmentedFramesFollowTheProtocol) {
  RawWs ws(gateway_->port());
  ASSERT_EQ(ws.status(), 101);

  ws.send_frame(0x2, "\x01\x02 binary is ignored");
  ws.send_frame(0x9, "are you there");
  auto pong = ws.read_frame();
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "are you there");

  // A message split over three frames is one message.
  ws.send_frame(0x1, R"({"jsonrpc":"2.0",)", false);
  ws.send_frame(0x0, R"("id":"frag",)", false);
  ws.send_frame(0x0, R"("method":"ping"})", true);
  EXPECT_NE(ws.read_text().find(R"("id":"frag")"), std::string::npos);

  // A close is answered with a close carrying the same code, then the socket ends.
  ws.send_frame(0x8, std::string("\x03\xE8", 2));
  auto close = ws.read_frame();
  EXPECT_EQ(close.opcode, 0x8);
  EXPECT_EQ(close.payload, std::string("\x03\xE8", 2));
  EXPECT_EQ(ws.read_frame().opcode, -1);
}

TEST_F(WsEndpoint, FaultyFramesEndOnlyTheirOwnConnection) {
  struct Case {
    std::string name;
    std::function<void(RawWs&)> send;
  };
  const std::vector<Case> cases = {
      {"a 20 MB frame",
       [](RawWs& ws) {
         // Only the header and a little payload: the endpoint must refuse from the header alone.
         std::string head = "\x81\xFF";
         const std::uint64_t n = 20u << 20;
         for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>(n >> (8 * i)));
         head += std::string("\0\0\0\0", 4) + std::string(1024, ' ');
         ::send(ws.fd(), head.data(), head.size(), MSG_NOSIGNAL);
       }},
      {"text that is not UTF-8", [](RawWs& ws) { ws.send_text("{\"a\":\"\xC3\x28\"}"); }},
      {"an unmasked frame",
       [](RawWs& ws) {
         const std::string frame = "\x81\x02{}";
         ::send(ws.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
       }},
      {"a continuation without a message", [](RawWs& ws) { ws.send_frame(0x0, "{}"); }},
      {"a fragmented ping", [](RawWs& ws) { ws.send_frame(0x9, "x", false); }},
  };
  RawWs bystander(gateway_->port());
  ASSERT_EQ(bystander.status(), 101);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWs ws(gateway_->port());
    ASSERT_EQ(ws.status(), 101);
    c.send(ws);
    EXPECT_EQ(ws.read_frame().opcode, -1) << "the connection must end";
    expect_only_probe_answer(bystander, "bystander" + std::to_string(n++));
  }
}

TEST_F(WsEndpoint, AMessageOfManyFramesMayExceedTheFrameLimitButNotTheMessageLimit) {
  RawWs ws(gateway_->port());
  ASSERT_EQ(ws.status(), 101);
  // 24 MiB in 8 MiB frames: above one frame's limit, below a message's; it parses as a JSON string.
  const std::string chunk(8u << 20, 'x');
  ws.send_frame(0x1, "\"" + chunk, false);
  ws.send_frame(0x0, chunk, false);
  ws.send_frame(0x0, chunk + "\"", true);
  expect_only_probe_answer(ws, "big-message");

  // 65 MiB in 13 frames of 5 MiB passes every frame check and fails on the message size.
  RawWs big(gateway_->port());
  ASSERT_EQ(big.status(), 101);
  const std::string five(5u << 20, ' ');
  for (int i = 0; i < 13; ++i) {
    std::string frame;
    frame.push_back(static_cast<char>((i == 12 ? 0x80 : 0) | (i == 0 ? 0x1 : 0x0)));
    frame.push_back(static_cast<char>(0x80 | 127));
    const std::uint64_t n = five.size();
    for (int b = 7; b >= 0; --b) frame.push_back(static_cast<char>(n >> (8 * b)));
    frame += std::string("\0\0\0\0", 4);
    if (::send(big.fd(), frame.data(), frame.size(), MSG_NOSIGNAL) < 0) break;
    if (::send(big.fd(), five.data(), five.size(), MSG_NOSIGNAL) < 0) break;
  }
  EXPECT_EQ(big.read_frame().opcode, -1);
}

}  // namespace
}  // namespace cv::test

namespace cv::test {
namespace {

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

TEST(WsBackPressure, AReaderThatStopsReadingStallsItsConnectionWithinBoundsAndLosesNothing) {
  TempDir dir;
  const std::string server_id =
      add_fixture_server(dir.path(), "fixture", R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})");
  const std::string client_id = add_client(dir.path(), "slow", {server_id});

  // Under AddressSanitizer freed memory waits in a quarantine; keep it small so RSS shows live memory.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Gateway gw(dir.path(), {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1"}});
  RawWs ws(gw.port(), "client_id=" + client_id);
  ASSERT_EQ(ws.status(), 101);
  ws.send_text(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"slow","version":"1"}}})");
  ASSERT_NE(ws.read_text().find(R"("id":0)"), std::string::npos);
  const long rss_before = rss_kb(gw.process().pid());

  // 400 calls whose replies are 64 KiB each: far more than the socket buffers and the 32-frame queue.
  constexpr int kCalls = 400;
  const std::string pad(64 * 1024, 'p');
  std::atomic<int> sent{0};
  std::atomic<bool> stalled{false};
  const int fd = ws.fd();
  std::thread sender([&] {
    for (int i = 1; i <= kCalls; ++i) {
      std::string frame = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                          R"(,"method":"tools/call","params":{"name":"echo","arguments":{"pad":")" + pad + "\"}}}";
      // Masked frame, header by hand so the thread never touches the reader's buffer.
      std::string head;
      head.push_back(static_cast<char>(0x81));
      head.push_back(static_cast<char>(0x80 | 127));
      for (int b = 7; b >= 0; --b) head.push_back(static_cast<char>(static_cast<std::uint64_t>(frame.size()) >> (8 * b)));
      head += std::string("\0\0\0\0", 4);
      frame = head + frame;
      std::size_t off = 0;
      while (off < frame.size()) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 1000) == 0) stalled = true;  // a second without room: the gateway holds back
        const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) off += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      }
      ++sent;
    }
  });
  // Not reading: wait until the sender cannot go on, or has sent everything.
  wait_until([&] { return stalled || sent == kCalls; }, 120s);
  EXPECT_TRUE(stalled.load()) << "a reader that stops reading must hold its connection back";
  EXPECT_LT(sent.load(), kCalls);
  const long rss_stalled = rss_kb(gw.process().pid());
  EXPECT_LT(rss_stalled - rss_before, 16 * 1024) << "the gateway must not buffer what the reader does not take";

  // Another connection is served meanwhile.
  {
    RawWs other(gw.port());
    other.send_text(R"({"jsonrpc":"2.0","id":"other","method":"ping"})");
    EXPECT_NE(other.read_text().find(R"("id":"other")"), std::string::npos);
  }

  // Reading again: every reply arrives, in order.
  for (int i = 1; i <= kCalls; ++i) {
    const std::string reply = ws.read_text(60000ms);
    ASSERT_TRUE(reply.starts_with(R"({"id":)" + std::to_string(i) + ",")) << i << ": " << reply.substr(0, 80);
  }
  sender.join();
  EXPECT_EQ(sent.load(), kCalls);
}

// A stdio server started while the gateway listens, serves a client and has its database open gets only its
// own pipes and stderr.
TEST(StdioUpstream, InheritsOnlyItsPipesAndStderr) {
  TempDir dir;
  const auto record = dir.path() / "fds";
  // Listed by the server's first command, through a pipe so that the shell itself opens nothing meanwhile.
  const std::string command = "ls -l /proc/self/fd | cat > " + record.string() + ".tmp && mv " + record.string() +
                              ".tmp " + record.string() + "; exec node " +
                              (source_dir() / "tools/fixture_server/fixture.mjs").string();
  const auto added = run({cvdev_path().string(), "add-server", "--data-dir", dir.path().string(), "--name", "fds",
                          "--stdio", command, "--env", R"(FIXTURE_SCENARIO={"tools":[]})"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string client_id = add_client(dir.path(), "fds", {added.out.substr(0, added.out.find('\n'))});
  Gateway gw(dir.path());
  RawWs ws(gw.port(), "client_id=" + client_id);
  ASSERT_EQ(ws.status(), 101);
  ws.send_text(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fds","version":"1"}}})");
  ASSERT_NE(ws.read_text().find(R"("id":0)"), std::string::npos);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::ifstream in(record);
  std::map<int, std::string> fds;  // descriptor -> what it is
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto name = line.rfind(' ', arrow - 1) + 1;
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // the listing's own handle
    fds[std::stoi(line.substr(name, arrow - name))] = target;
  }
  std::string seen;
  for (const auto& [fd, target] : fds) seen += std::to_string(fd) + " " + target + "\n";
  ASSERT_EQ(fds.size(), 3u) << seen;
  EXPECT_TRUE(fds.contains(1) && fds.contains(2)) << seen;
  EXPECT_TRUE(fds[0].starts_with("pipe:")) << seen;  // the server's stdin from the gateway
}

}  // namespace
}  // namespace cv::test
