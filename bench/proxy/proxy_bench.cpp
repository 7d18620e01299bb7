// Proxy engine figures.
//  1. tools/call "echo" one at a time through ProxyManager (dispatch, registry lookup, forwarding, reply
//     building) against the same call on a bare ServerConnection to the same kind of fixture server.
//  2. The same through 8 connections at once, each with its own proxy and child process.
//  3. Relay throughput: progress notifications from one upstream until all reached the connector's queue.
//  4. tools/list over a registry of 10 servers x 200 stored tools.
#include <cv/async/async.hpp>
#include <cv/gateway/api/rest_ws_client.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/proxy/manager.hpp>
#include <cv/gateway/proxy/server.hpp>
#include <cv/json/json.hpp>
#include <cv/types/forms.hpp>
#include <cv/types/records.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using cv::json::Value;

// Latency samples in microseconds.
struct Stats {
  std::vector<double> us;
  void add(Clock::duration d) { us.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  // Sorts in place, so the order of collection is lost. The index is p times the count, cut to a
  // whole number and capped at the last sample: of 2,000 samples, 0.5 picks index 1000 and 0.99
  // picks 1980. With no samples the answer is 0.
  double pct(double p) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  }
};

void print(const char* name, Stats& s) {
  std::printf("%-46s n=%-6zu p50 %9.1f us  p99 %9.1f us\n", name, s.us.size(), s.pct(0.5), s.pct(0.99));
}

Value tool(const std::string& name) { return Value{{"name", name}, {"inputSchema", {{"type", "object"}}}}; }

// Describes the fixture server, run as a node child process. Its discovery is written by hand and
// stored with it, naming both tools that are called below, echo and notify.
cv::ServerFormData fixture_form(const std::string& name) {
  cv::ServerFormData form;
  form.name = name;
  form.transport = "stdio";
  form.command = "node " + std::string(CV_SOURCE_DIR) + "/tools/fixture_server/fixture.mjs";
  form.env = cv::EnvMap{{"FIXTURE_SCENARIO", R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})"}};
  form.discovered = *cv::DiscoveredOnServer::from_json(
      Value{{"tools", {tool("echo"), tool("notify")}}, {"prompts", Value::array()}, {"resources", Value::array()},
            {"resourceTemplates", Value::array()}, {"capabilities", Value::object()}});
  return form;
}

// Copies share the client and the counter through their pointers, so a Connection can be passed by
// value into a coroutine and still count in one place. The query stays empty throughout.
struct Connection {
  std::shared_ptr<cv::api::RestWsClient> client;
  std::shared_ptr<std::atomic<std::size_t>> received = std::make_shared<std::atomic<std::size_t>>(0);
  std::map<std::string, Value> query;
};

// Plays the connector's reader: takes messages off the queue and counts them until the channel
// ends or throws. It owns the receiver and a share of the counter, since it runs detached and
// outlives the function that started it.
cv::async::Task<void> drain(cv::async::Receiver<std::string> rx, std::shared_ptr<std::atomic<std::size_t>> n) {
  try {
    while (co_await rx.receive()) n->fetch_add(1);
  } catch (const std::exception&) {
  }
}

// The reader is started before the connection is handed out, so the bounded queue is being emptied
// from the first message on. The number makes the client's id distinct: 0 for the first, 1 to 8
// for the parallel ones, 99 for the listing.
Connection connect(cv::async::Runtime& rt, int n) {
  auto [tx, rx] = cv::async::make_channel<std::string>(rt.executor(), cv::api::RestWsClient::kQueueCapacity);
  Connection c;
  c.client = std::make_shared<cv::api::RestWsClient>("rest-ws-bench-" + std::to_string(n), std::move(tx));
  boost::asio::co_spawn(rt.executor(), drain(std::move(rx), c.received), boost::asio::detached);
  return c;
}

// The id also goes in as the argument, so calls within a run differ from each other.
Value echo_call(int id) {
  return Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
               {"params", {{"name", "echo"}, {"arguments", {{"i", id}}}}}};
}

// Coroutine parameters live in the frame; a capturing lambda's captures would not.
cv::async::Task<Stats> serial_calls(cv::proxy::ProxyManager& manager, Connection c, int count) {
  // Each call is awaited before the next starts, so a connection has one call in flight and the
  // parallelism comes from running several of these at once. The manager is held by reference and
  // must outlive the coroutine; main waits for all eight before moving on.
  Stats s;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    co_await manager.handle_message(echo_call(i), c.query, c.client);
    s.add(Clock::now() - start);
  }
  co_return s;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  int notifications = 20000;
  // Options are read in pairs, so a name without a value at the end is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--notifications")) notifications = std::atoi(argv[i + 1]);
  }
  char pattern[] = "/tmp/cv-proxy-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  // A failed call sets this to 1 but lets the remaining measurements run, so the figures still
  // appear and the exit code tells of the failure.
  int status = 0;
  {
    // Declared first in the block and therefore destroyed last, after the manager, the connections
    // and the store handle that were used with it.
    cv::async::Runtime rt(4);
    auto store = rt.block_on(cv::db::setup::setup_database(dir));
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().c_str());
      return 1;
    }
    auto saved = rt.block_on((*store)->save_server(std::nullopt, fixture_form("fixture")));
    if (!saved) return 1;
    cv::proxy::ProxyManager manager(*store);

    // 1. One connection, serial calls; the first message also connects the server.
    auto c = connect(rt, 0);
    // The ping is timed apart so that starting the child process does not end up in the first
    // tools/call sample.
    auto t0 = Clock::now();
    rt.block_on(manager.handle_message(Value{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}}, c.query, c.client));
    std::printf("%-46s %9.1f ms\n", "first message (connects one stdio server)",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    Stats through_proxy;
    for (int i = 0; i < calls; ++i) {
      // The sample includes building the message and handing the work to a runtime thread and
      // back. The bare loop below pays for the same hand-off, so the two can be compared.
      auto start = Clock::now();
      auto r = rt.block_on(manager.handle_message(echo_call(i), c.query, c.client));
      through_proxy.add(Clock::now() - start);
      // An outcome can also succeed without carrying a reply; a tools/call has to be answered, so
      // that counts as a failure too.
      if (!r || !*r) status = 1;
    }
    print("tools/call through ProxyManager", through_proxy);

    cv::proxy::ServerConnection direct(*rt.block_on((*store)->get_server(*saved)), *store);
    // Connecting happens before the loop, as the ping did for the proxy, so neither side's figures
    // include start-up.
    if (!rt.block_on(direct.connect())) return 1;
    Stats bare;
    for (int i = 0; i < calls; ++i) {
      auto start = Clock::now();
      auto r = rt.block_on(direct.call_tool("echo", Value{{"i", i}}));
      bare.add(Clock::now() - start);
      if (!r) status = 1;
    }
    print("tools/call on the bare upstream connection", bare);
    // The floor of 1 microsecond avoids dividing by zero when there are no samples. A proxy median
    // of 300 against a bare 200 prints 1.50.
    std::printf("%-46s %9.2f x\n", "proxy p50 / bare p50", through_proxy.pct(0.5) / std::max(bare.pct(0.5), 1.0));

    // 2. Eight connections at once.
    std::vector<Connection> many;
    // Each connection sends a ping first, so all eight servers are connected before the clock
    // starts.
    for (int n = 1; n <= 8; ++n) {
      many.push_back(connect(rt, n));
      rt.block_on(manager.handle_message(Value{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}}, many.back().query,
                                         many.back().client));
    }
    // Sized once and not changed afterwards, because the completion handlers reach their promise
    // by index from runtime threads.
    std::vector<std::promise<Stats>> done(many.size());
    t0 = Clock::now();
    for (std::size_t n = 0; n < many.size(); ++n) {
      // Each connection makes a quarter of the calls: 500 with the default 2,000, so 4,000 in all.
      boost::asio::co_spawn(rt.executor(), serial_calls(manager, many[n], calls / 4), [&done, n](std::exception_ptr, Stats s) { done[n].set_value(std::move(s)); });
    }
    Stats parallel;
    // Waiting in order is enough: the loop ends when the slowest connection has finished,
    // whichever that is.
    for (auto& d : done) {
      auto s = d.get_future().get();
      parallel.us.insert(parallel.us.end(), s.us.begin(), s.us.end());
    }
    // Wall time for all eight together, which makes the rate below a combined one: 4,000 calls in
    // 2 s would print 2,000.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    print("tools/call, 8 connections at once", parallel);
    std::printf("%-46s %9.0f calls/s\n", "8 connections, total", static_cast<double>(parallel.us.size()) / seconds);

    // 3. Relay: notifications from the upstream until all are on the connector's queue.
    const auto before = c.received->load();
    t0 = Clock::now();
    Value notify = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                    {"params", {{"name", "notify"}, {"arguments", {{"count", notifications}}}}}};
    // One call asks the fixture for the whole batch. Its return does not show that the reader has
    // counted everything, hence the wait that follows.
    rt.block_on(manager.handle_message(notify, c.query, c.client));
    // Ends the wait if some notifications do not arrive. The rate uses the number received, and
    // the line prints it beside the number asked for.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (c.received->load() < before + static_cast<std::size_t>(notifications) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double relay_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-46s %9.0f notifications/s (%zu of %d)\n", "relay, progress from one upstream",
                static_cast<double>(c.received->load() - before) / relay_s, c.received->load() - before, notifications);

    // 4. tools/list over 10 servers x 200 stored tools (the servers do not start: listing is local).
    for (int s = 0; s < 10; ++s) {
      // Saved only at this point, so the earlier parts ran with the fixture as the sole server in
      // the store. Tool names repeat from server to server, tool0 to tool199, while the server
      // names differ.
      cv::ServerFormData form;
      form.name = "stored " + std::to_string(s);
      form.transport = "stdio";
      form.command = "exit 1";
      Value tools = Value::array();
      for (int t = 0; t < 200; ++t)
        tools.push_back(Value{{"name", "tool" + std::to_string(t)}, {"description", std::string(120, 'd')},
                              {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}});
      form.discovered = *cv::DiscoveredOnServer::from_json(
          Value{{"tools", tools}, {"prompts", Value::array()}, {"resources", Value::array()},
                {"resourceTemplates", Value::array()}, {"capabilities", Value::object()}});
      rt.block_on((*store)->save_server(std::nullopt, std::move(form)));
    }
    // A new connection, opened once the ten servers are stored. No ping precedes the listings, so
    // the first sample includes connecting the fixture; p99 of 200 samples is index 198, so one
    // slow start does not decide it.
    auto big = connect(rt, 99);
    Stats listing;
    std::size_t size = 0;
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      auto r = rt.block_on(manager.handle_message(Value{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/list"}},
                                                  big.query, big.client));
      listing.add(Clock::now() - start);
      // Writing the reply out happens after the sample is taken and serves only to report its
      // size. The 2,002 tools are 10 x 200 stored ones plus the fixture's two.
      if (r && *r) size = cv::json::dump(**r).size();
    }
    print("tools/list, 2002 tools (without writing)", listing);
    std::printf("%-46s %9zu bytes\n", "tools/list reply size", size);
  }
  // The block above has ended, so the store and the runtime are gone before their folder is
  // deleted. With the error code a failed removal does not throw or change the exit status.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
