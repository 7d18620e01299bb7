// Many connector connections calling at once, from several client threads, against a real gateway
// process: every reply reaches its own connection, in the order of its requests, and nothing is lost
// while other connections come and go on the gateway's loops.
#include <cv/testing/gateway.hpp>
#include <cv/testing/raw_ws.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cv::test {
namespace {

using namespace std::chrono_literals;

std::string initialize(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":")" + id +
         R"(","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"stress","version":"1"}}})";
}

// A request whose reply names `tag`: an echo through the connection's upstream, or a ping the gateway
// answers itself.
std::string request(bool upstream, const std::string& tag) {
  if (!upstream) return R"({"jsonrpc":"2.0","id":")" + tag + R"(","method":"ping"})";
  return R"({"jsonrpc":"2.0","id":")" + tag + R"(","method":"tools/call","params":{"name":"echo","arguments":{"tag":")" +
         tag + R"("}}})";
}

// Empty when `reply` is the answer to `request(upstream, tag)`; otherwise what is wrong with it.
std::string check_reply(const std::string& reply, bool upstream, const std::string& tag) {
  if (!reply.starts_with(R"({"id":")" + tag + "\"")) return "expected the reply to " + tag + ", got " + reply.substr(0, 120);
  if (reply.find(R"("error")") != std::string::npos) return "error reply to " + tag + ": " + reply.substr(0, 200);
  // The echo carries the arguments back as text, so the tag shows up escaped inside it.
  if (upstream && reply.find(R"(\"tag\":\")" + tag + R"(\")") == std::string::npos)
    return "echo of another request in the reply to " + tag + ": " + reply.substr(0, 200);
  return {};
}

TEST(ManyConnections, CallsFromSeveralThreadsEachReachTheirOwnConnectionInOrder) {
  TempDir dir;
  const std::string server_id =
      add_fixture_server(dir.path(), "fixture", R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})");
  const std::string calls_query = "client_id=" + add_client(dir.path(), "calls", {server_id});
  const std::string bare_query = "client_id=" + add_client(dir.path(), "bare");

  Gateway gw(dir.path());

  // Each thread drives two connections with an upstream and four without, several requests in flight on
  // each, and replaces one bare connection every round (a connection that leaves without a close).
  constexpr int kThreads = 4;
  constexpr int kUpstream = 2;
  constexpr int kBare = 4;
  constexpr int kRounds = 25;
  constexpr int kInFlight = 3;
  std::vector<std::string> failures(kThreads);
  std::atomic<int> replies{0};
  auto drive = [&](int t) {
    std::string& failure = failures[t];
    struct Conn {
      std::unique_ptr<RawWs> ws;
      bool upstream;
    };
    auto open = [&](bool upstream, const std::string& name) -> Conn {
      Conn c{std::make_unique<RawWs>(gw.port(), upstream ? calls_query : bare_query), upstream};
      if (c.ws->status() != 101) {
        failure = name + ": upgrade answered " + std::to_string(c.ws->status());
        return c;
      }
      c.ws->send_text(initialize(name));
      const std::string reply = c.ws->read_text(60000ms);
      if (!reply.starts_with(R"({"id":")" + name + "\"")) failure = name + ": initialize answered " + reply.substr(0, 120);
      return c;
    };
    std::vector<Conn> conns;
    for (int c = 0; c < kUpstream + kBare && failure.empty(); ++c)
      conns.push_back(open(c < kUpstream, fmt::format("t{}c{}", t, c)));
    for (int r = 0; r < kRounds && failure.empty(); ++r) {
      for (std::size_t c = 0; c < conns.size(); ++c)
        for (int k = 0; k < kInFlight; ++k)
          conns[c].ws->send_text(request(conns[c].upstream, fmt::format("t{}c{}r{}k{}", t, c, r, k)));
      for (std::size_t c = 0; c < conns.size() && failure.empty(); ++c) {
        for (int k = 0; k < kInFlight && failure.empty(); ++k) {
          const std::string tag = fmt::format("t{}c{}r{}k{}", t, c, r, k);
          failure = check_reply(conns[c].ws->read_text(60000ms), conns[c].upstream, tag);
          if (failure.empty()) ++replies;
        }
      }
      // A bare connection leaves abruptly and a fresh one takes its place.
      const std::size_t leaving = kUpstream + static_cast<std::size_t>(r % kBare);
      conns[leaving].ws->close_socket();
      conns[leaving] = open(false, fmt::format("t{}c{}n{}", t, leaving, r));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(drive, t);
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "client thread " << t;
  EXPECT_EQ(replies.load(), kThreads * kRounds * (kUpstream + kBare) * kInFlight);

  // The gateway is still whole: it serves a new connection and reported no fault on the way.
  RawWs after(gw.port(), bare_query);
  after.send_text(request(false, "after"));
  EXPECT_EQ(check_reply(after.read_text(), false, "after"), "");
  const std::string log = gw.process().stderr_text();
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log.substr(log.find("AddressSanitizer"), 2000);
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log.substr(log.find("runtime error"), 2000);
}

}  // namespace
}  // namespace cv::test
