// Upstream client figures.
//  1. tools/call "echo" round trip, one at a time: through ServerConnection (session, stdio transport,
//     handler) against plain blocking writes and reads on a pipe to the same fixture server. The
//     difference is what our client adds.
//  2. Discovery of server-everything as the gateway runs it (connect, handshake, four listings, event
//     record, release): over stdio, where the node start-up dominates, and over Streamable HTTP against a
//     running server.
#include <cv/async/runtime.hpp>
#include <cv/gateway/api/gateway.hpp>
#include <cv/gateway/proxy/server.hpp>
#include <cv/json/json.hpp>
#include <cv/mcp/process.hpp>
#include <cv/util/temp_dir.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using cv::json::Value;

std::string source(const std::string& rel) { return std::string(CV_SOURCE_DIR) + "/" + rel; }
std::string fixture() { return "node " + source("tools/fixture_server/fixture.mjs"); }

// Keeps every sample in microseconds rather than running totals, because percentiles need the
// whole set.
struct Stats {
  std::vector<double> us;
  void add(Clock::duration d) { us.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  // Takes the sorted sample at index p times n, rounded down: of 2000 samples, p50 is index 1000
  // and p99 index 1980, and of 5, p99 is index 4, the slowest. The clamp keeps p = 1 inside the
  // vector, and an empty set gives 0. Sorting happens in place, so insertion order is lost and the
  // method cannot be const.
  double pct(double p) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  }
  double mean() const {
    double s = 0;
    for (double v : us) s += v;
    return us.empty() ? 0 : s / static_cast<double>(us.size());
  }
};

void print(const char* name, Stats& s) {
  std::printf("%-44s n=%-5zu mean %9.1f us  p50 %9.1f us  p99 %9.1f us\n", name, s.us.size(), s.mean(), s.pct(0.5),
              s.pct(0.99));
}

// A line-at-a-time client on the fixture's pipes, blocking: the floor for any client.
class DirectPipe {
 public:
  // The two descriptors taken here belong to this object, which closes them in its destructor
  // body, before the child_ member is destroyed.
  DirectPipe() {
    auto child = cv::mcp::ChildProcess::spawn(fixture(), {});
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~DirectPipe() {
    ::close(in_);
    ::close(out_);
  }
  // Sends one line, then blocks until a message with an "id" arrives. The id itself is not
  // compared with the request's, so only one request may be in flight at a time. Messages without
  // an id, such as notifications, are dropped on the way.
  Value call(const Value& msg) {
    std::string line = cv::json::dump(msg) + "\n";
    // A pipe may accept only part of a long line, so writing resumes at the offset reached.
    for (std::size_t off = 0; off < line.size();) {
      auto n = ::write(in_, line.data() + off, line.size() - off);
      if (n <= 0) throw std::runtime_error("write failed");
      off += static_cast<std::size_t>(n);
    }
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto parsed = cv::json::parse(std::string_view(buf_).substr(0, nl));
        // Only the consumed line is removed; bytes read beyond it stay for the next pass or the
        // next call.
        buf_.erase(0, nl + 1);
        if (parsed && parsed->contains("id")) return *parsed;
        continue;
      }
      char tmp[65536];
      auto n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) throw std::runtime_error("read failed");
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  std::unique_ptr<cv::mcp::ChildProcess> child_;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

cv::ServerRecord stdio_record(std::string command) {
  cv::ServerRecord r;
  r.id = "bench";
  r.name = "bench";
  r.transport = "stdio";
  r.command = std::move(command);
  return r;
}

// The first match wins. A name given as the last argument has no value and leaves the fallback,
// and text that is not a number becomes 0 through atoi.
int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = arg(argc, argv, "--calls", 2000);
  const int discoveries = arg(argc, argv, "--discoveries", 5);
  cv::async::Runtime rt(4);
  Value args{{"text", std::string(200, 'x')}};

  // 1. Round trips.
  Stats direct;
  {
    DirectPipe line_pipe;
    Value init{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}};
    init["params"] = Value{{"protocolVersion", "2025-11-25"}, {"capabilities", Value::object()}};
    init["params"]["clientInfo"] = Value{{"name", "bench"}, {"version", "1"}};
    // Waiting for this reply keeps the start-up of node out of the timed loop.
    line_pipe.call(init);
    // The first 100 calls are sent but not recorded: with 2000 calls, 2100 run and i = 100 to 2099
    // count. Ids start at 1 because initialize used 0.
    for (int i = 0; i < calls + 100; ++i) {
      Value msg{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"}, {"params", {{"name", "echo"}, {"arguments", args}}}};
      auto t0 = Clock::now();
      line_pipe.call(msg);
      if (i >= 100) direct.add(Clock::now() - t0);
    }
  }
  Stats through;
  {
    auto conn = std::make_shared<cv::proxy::ServerConnection>(stdio_record(fixture()), nullptr);
    if (!rt.block_on(conn->connect())) return 1;
    // The whole loop is one coroutine, so entering the runtime is not charged to each call. The
    // captures live in the lambda temporary, which lasts until block_on returns.
    rt.block_on([&]() -> cv::async::Task<void> {
      std::string echo = "echo";
      for (int i = 0; i < calls + 100; ++i) {
        auto t0 = Clock::now();
        auto r = co_await conn->call_tool(echo, args);
        if (!r) std::fprintf(stderr, "call failed: %s\n", r.error().display().c_str());
        if (i >= 100) through.add(Clock::now() - t0);
      }
    }());
  }
  std::printf("tools/call round trip, stdio fixture (%d calls, 100 warm-up)\n", calls);
  print("  direct pipe (blocking read/write)", direct);
  print("  through ServerConnection", through);
  // The floor of 1.0 avoids a division by zero when no calls were recorded. Medians of 50 and 80
  // us would print +30.0 and x1.60.
  std::printf("  overhead of our client: %+.1f us per call at p50 (x%.2f)\n", through.pct(0.5) - direct.pct(0.5),
              through.pct(0.5) / std::max(direct.pct(0.5), 1.0));

  // 2. Discovery of server-everything, through a gateway over a store of its own.
  const cv::util::TempDir store_dir("cv-upstream-bench");
  auto created = rt.block_on(cv::api::CorvallenGateway::create(store_dir.path(), {"127.0.0.1", 0}));
  if (!created) {
    std::fprintf(stderr, "gateway: %s\n", created.error().c_str());
    return 1;
  }
  // Declared after store_dir, so this reference is released before the directory object is
  // destroyed.
  auto gateway = std::make_shared<const cv::api::CorvallenGateway>(std::move(*created));
  // Copies just these four fields; the record's id plays no part in discovery here.
  auto discover = [&](const cv::ServerRecord& r) {
    cv::ServerFormData form;
    form.name = r.name;
    form.transport = r.transport;
    form.command = r.command;
    form.url = r.url;
    return rt.block_on(cv::api::CorvallenGateway::perform_discovery(gateway, std::move(form)));
  };
  std::string everything = source("node_modules/.bin/mcp-server-everything");
  Stats over_stdio;
  std::size_t tools = 0;
  for (int i = 0; i < discoveries; ++i) {
    auto t0 = Clock::now();
    auto found = discover(stdio_record(everything));
    over_stdio.add(Clock::now() - t0);
    if (!found) {
      std::fprintf(stderr, "discovery failed: %s\n", found.error().display().c_str());
      return 1;
    }
    tools = found->tools.size();
  }
  std::printf("discovery of server-everything (%zu tools; %d runs)\n", tools, discoveries);
  print("  stdio (includes starting node)", over_stdio);

  // Streamable HTTP: one server on a loopback port, one discovery connection per run.
  auto server = cv::mcp::ChildProcess::spawn(
      everything + " streamableHttp",
      {{"PORT", "0"}, {"NODE_OPTIONS", "--require " + source("tools/fixture_server/loopback.cjs")}});
  if (!server) return 1;
  int out = (*server)->take_stdout();
  std::string text;
  // Waits for the newline as well as the marker, since a read can end in the middle of the port
  // digits.
  while (text.find("LISTENING ") == std::string::npos || text.find('\n', text.find("LISTENING ")) == std::string::npos) {
    pollfd p{out, POLLIN, 0};
    // The 30 seconds apply to each wait for output, not to the start-up as a whole.
    if (::poll(&p, 1, 30000) <= 0) return 1;
    char buf[256];
    auto n = ::read(out, buf, sizeof buf);
    if (n <= 0) return 1;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // The 10 skips the marker with its trailing space, and atoi stops at the newline.
  int port = std::atoi(text.c_str() + text.find("LISTENING ") + 10);
  cv::ServerRecord http;
  http.id = "bench-http";
  http.name = "bench";
  http.transport = "http";
  http.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  Stats over_http;
  // Run 0 warms up the server and is not recorded, so 5 discoveries make 6 runs.
  for (int i = 0; i < discoveries + 1; ++i) {
    auto t0 = Clock::now();
    auto found = discover(http);
    if (!found) {
      std::fprintf(stderr, "discovery failed: %s\n", found.error().display().c_str());
      return 1;
    }
    if (i > 0) over_http.add(Clock::now() - t0);
  }
  print("  Streamable HTTP (server already running)", over_http);
  ::close(out);
  return 0;
}
