// Catalogue command figures through the shell's entry point (arguments read, operation, envelope
// written): a scan of every seeded client template with a configuration file present for each, and the
// listing of 1,000 servers each holding server-everything's recorded discovery (about 10.6 KB).
// The aim is under 50 ms for the listing; the resident memory after it shows whether the freed
// reply stays with the process.
#include <cv/async/runtime.hpp>
#include <cv/gateway/api/gateway.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/methods/commands.hpp>
#include <cv/json/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Holds one run's timings in milliseconds and the size of its last reply. print needs at least one
// sample, as it indexes the list without checking for an empty one.
struct Figures {
  std::vector<double> ms;
  std::size_t bytes = 0;
  void print(const char* what) {
    // The percentiles are picks from the sorted list, not interpolated. With 200 samples p99 is
    // index 198, the second slowest; with 50 or 20 it is index 49 or 19, simply the slowest.
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::printf("%-34s median %8.3f ms  p99 %8.3f ms  reply %8zu bytes  median/100ms %.3f\n", what, median, p99, bytes,
                median / 100.0);
  }
};

// Runs one command with empty arguments and blocks until its callback delivers the reply, so a
// clock around this function covers the whole command. The callback refers to the local promise,
// which is why the function must wait before it returns.
std::string call(const std::shared_ptr<const cv::api::CorvallenGateway>& gw, std::string_view command) {
  std::promise<cv::gateway::methods::Reply> replied;
  auto reply = replied.get_future();
  cv::gateway::methods::run_command(gw, command, cv::json::Value::object(),
                                    [&replied](cv::gateway::methods::Reply r) { replied.set_value(std::move(r)); });
  auto r = reply.get();
  // A command can fail inside a delivered reply as well as through the error side, so the
  // envelope's opening characters are checked too. Either failure ends the process, which keeps
  // failed rounds out of the figures.
  if (!r || !r->starts_with(R"({"success":true)")) {
    std::fprintf(stderr, "%s failed: %s\n", std::string(command).c_str(), r ? r->c_str() : r.error().message.c_str());
    std::exit(1);
  }
  return *r;
}

// Runs five rounds more than asked and drops their times: 200 rounds mean 205 calls and 200
// samples. For the scan, this puts the first pass, which records the clients, outside the figures.
Figures measure(const std::shared_ptr<const cv::api::CorvallenGateway>& gw, std::string_view command, int rounds) {
  Figures f;
  for (int i = 0; i < rounds + 5; ++i) {
    const auto start = Clock::now();
    const auto reply = call(gw, command);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i >= 5) f.ms.push_back(ms);  // the first rounds warm the pool and the page cache
    f.bytes = reply.size();
  }
  return f;
}

// What `cvdev discover` recorded from @modelcontextprotocol/server-everything.
std::string recorded_discovery() {
  std::ifstream in(CV_RECORDED_DISCOVERY, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) {
    std::fprintf(stderr, "cannot read %s\n", CV_RECORDED_DISCOVERY);
    std::exit(1);
  }
  return text;
}

// Resident memory of this process in kB, or 0 where the status file or its line is absent.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The number goes into both name and command, so the servers differ there, while each carries its
// own copy of the same discovery.
cv::ServerFormData server_form(int i, const cv::DiscoveredOnServer& discovered) {
  cv::ServerFormData form;
  form.name = "server-" + std::to_string(i);
  form.transport = "stdio";
  form.command = "node /opt/servers/s" + std::to_string(i) + ".js";
  form.env = cv::EnvMap{{"API_KEY", "sk-" + std::string(40, 'k')}, {"LOG_LEVEL", "info"}};
  form.discovered = discovered;
  return form;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument counts. "scan" or "servers" picks one part; no argument, or a
  // different word, runs both.
  const bool only_scan = argc > 1 && std::string_view(argv[1]) == "scan";
  const bool only_list = argc > 1 && std::string_view(argv[1]) == "servers";
  char tmpl[] = "/tmp/cv_catalogue_bench.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // HOME is pointed into the temporary folder before the runtime starts its threads, because
  // changing the environment while other threads read it is unsafe. The template files below are
  // placed under this same path.
  const fs::path home = dir / "home";
  ::setenv("HOME", home.c_str(), 1);

  cv::async::Runtime rt(4);
  auto created = rt.block_on(cv::api::CorvallenGateway::create(dir / "data", {"127.0.0.1", 0}));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  auto gw = std::make_shared<const cv::api::CorvallenGateway>(std::move(*created));

  if (!only_list) {
    // A configuration file at every seeded Linux template's path, so the scan records (then finds) each.
    auto templates = rt.block_on(gw->db()->get_client_templates("linux")).value();
    for (const auto& t : templates) {
      std::string path = t.config_template;
      // Expects every template to contain {home}, six characters long; without it find returns
      // npos and replace throws.
      path.replace(path.find("{home}"), 6, home.string());
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << R"({"mcpServers":{"other":{"command":"npx","args":["-y","x"]}}})";
    }
    std::printf("%zu seeded Linux client templates, a file for each\n", templates.size());
    measure(gw, "scan_clients", 200).print("scan_clients");
  }
  if (!only_scan) {
    const auto discovered = cv::DiscoveredOnServer::from_json_text(recorded_discovery()).value();
    for (int i = 0; i < 1000; ++i) {
      auto form = server_form(i, discovered);
      if (!rt.block_on(gw->db()->save_server(std::nullopt, std::move(form)))) return 1;
    }
    // Read after the saves, so the growth printed below comes from the listings and not from
    // filling the store.
    const long rss_before = rss_kb();
    measure(gw, "get_servers", 50).print("get_servers (1,000 servers)");
    std::printf("  resident memory: %ld MB before the listings, %ld MB after\n", rss_before / 1024, rss_kb() / 1024);
    // The store's own share of it.
    Figures store;
    // Times the store call alone, without a warm-up. Here bytes carries the number of rows.
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      auto servers = rt.block_on(gw->db()->get_all_servers());
      store.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      store.bytes = servers ? servers->size() : 0;
    }
    store.print("  of which the store read (rows)");
  }
  // Our reference to the gateway is dropped before the folder holding its data is deleted.
  gw.reset();
  fs::remove_all(dir);
  return 0;
}
