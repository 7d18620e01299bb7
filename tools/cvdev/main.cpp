// cvdev: drives the gateway without the window, for tests, benchmarks and checks by hand.
//
//   cvdev serve --data-dir DIR --listen 127.0.0.1:PORT
//   cvdev discover --data-dir DIR (--stdio CMDLINE | --http URL) [--env NAME=VALUE]...
//   cvdev add-server --data-dir DIR --name NAME (--stdio CMDLINE | --http URL) [--env NAME=VALUE]...
//   cvdev add-client --data-dir DIR --name NAME --config-path PATH [--server ID]...
//   cvdev invoke --data-dir DIR COMMAND ['JSON-ARGS']
//   cvdev --help | COMMAND --help
//
// `invoke` runs one catalogue command as the window shell would and prints its reply envelope; a call the
// shell would reject prints the rejection text on standard error and exits with status 2. Connector
// entries that it installs point at the cv_connector placed beside cvdev. `invoke check_for_updates` asks the
// update endpoint this build was configured with (the data directory is not used).
//
// Results go to standard output, everything else to standard error. Setting CVDEV_LOG to a level word
// (trace, debug, info, warn, error) shows the gateway's log records on standard error. When an OAuth
// sign-in starts, its authorization URL is printed on standard error ("cvdev: sign in at: URL"), for a
// machine where no browser opens.
#include <cv/async/runtime.hpp>
#include <cv/gateway/api/gateway.hpp>
#include <cv/gateway/api/memory_policy.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/methods/commands.hpp>
#include <cv/log/log.hpp>
#include <cv/mcp/transport.hpp>
#include <cv/types/forms.hpp>
#include <cv/types/records.hpp>
#include <cv/util/clock.hpp>
#include <cv/util/uuid.hpp>

#include <cv/app/update.hpp>

#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <ostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using cv::api::CorvallenGateway;

struct Args {
  std::string command;
  std::optional<std::string> data_dir, listen, name, stdio, http, config_path;
  std::map<std::string, std::string> env;
  std::vector<std::string> servers;
  std::vector<std::string> positional;
};

struct Usage {
  std::string_view command, line;
};
constexpr Usage kUsage[] = {
    {"serve", "cvdev serve --data-dir DIR --listen 127.0.0.1:PORT"},
    {"discover", "cvdev discover --data-dir DIR (--stdio CMDLINE | --http URL) [--env NAME=VALUE]..."},
    {"add-server", "cvdev add-server --data-dir DIR --name NAME (--stdio CMDLINE | --http URL) [--env NAME=VALUE]..."},
    {"add-client", "cvdev add-client --data-dir DIR --name NAME --config-path PATH [--server ID]..."},
    {"invoke", "cvdev invoke --data-dir DIR COMMAND ['JSON-ARGS']"},
};

// The usage of `command`, or of every command when it is none of them.
void print_usage(std::ostream& out, std::string_view command = {}) {
  for (const auto& u : kUsage)
    if (u.command == command) {
      out << "usage: " << u.line << "\n";
      return;
    }
  out << "usage:\n";
  for (const auto& u : kUsage) out << "  " << u.line << "\n";
}

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

[[noreturn]] void help(std::string_view command = {}) {
  print_usage(std::cout, command);
  std::exit(0);
}

[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "cvdev: " << text << "\n";
  print_usage(std::cerr);
  std::exit(2);
}

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "cvdev: " << text << "\n";
  std::exit(1);
}

Args parse_args(int argc, char** argv) {
  if (argc < 2) usage_error("missing command");
  if (is_help(argv[1])) help();
  Args a;
  a.command = argv[1];
  if (std::ranges::none_of(kUsage, [&](const Usage& u) { return u.command == a.command; }))
    usage_error("unknown command " + a.command);
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) usage_error(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  for (int i = 2; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (is_help(opt)) help(a.command);
    else if (opt == "--data-dir") a.data_dir = value(i);
    else if (opt == "--listen") a.listen = value(i);
    else if (opt == "--name") a.name = value(i);
    else if (opt == "--stdio") a.stdio = value(i);
    else if (opt == "--http") a.http = value(i);
    else if (opt == "--config-path") a.config_path = value(i);
    else if (opt == "--server") a.servers.push_back(value(i));
    else if (opt == "--env") {
      const std::string pair = value(i);
      const auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) usage_error("--env takes NAME=VALUE, got \"" + pair + "\"");
      a.env[pair.substr(0, eq)] = pair.substr(eq + 1);
    } else if (a.command == "invoke" && !opt.starts_with("--")) {
      a.positional.emplace_back(opt);
    } else {
      usage_error("unknown option " + std::string(opt));
    }
  }
  auto allowed = [&](std::initializer_list<bool> present_but_unused) {
    for (bool b : present_but_unused)
      if (b) usage_error("option not used by " + a.command);
  };
  if (!a.data_dir) usage_error("--data-dir is required");
  if (a.command == "serve") {
    if (!a.listen) usage_error("--listen is required");
    allowed({a.name.has_value(), a.stdio.has_value(), a.http.has_value(), a.config_path.has_value(),
             !a.env.empty(), !a.servers.empty()});
  } else if (a.command == "discover" || a.command == "add-server") {
    if (a.stdio.has_value() == a.http.has_value()) usage_error("give exactly one of --stdio and --http");
    if (a.command == "add-server" && !a.name) usage_error("--name is required");
    allowed({a.listen.has_value(), a.config_path.has_value(), !a.servers.empty(),
             a.command == "discover" && a.name.has_value()});
  } else if (a.command == "add-client") {
    if (!a.name || !a.config_path) usage_error("--name and --config-path are required");
    allowed({a.listen.has_value(), a.stdio.has_value(), a.http.has_value(), !a.env.empty()});
  } else {  // invoke
    if (a.positional.empty() || a.positional.size() > 2) usage_error("invoke takes COMMAND and optional JSON-ARGS");
    allowed({a.listen.has_value(), a.name.has_value(), a.stdio.has_value(), a.http.has_value(),
             a.config_path.has_value(), !a.env.empty(), !a.servers.empty()});
  }
  return a;
}

void install_log_sink() {
  const char* level = std::getenv("CVDEV_LOG");
  if (!level || !*level) return;
  const std::string_view l = level;
  cv::log::Level min = l == "trace" ? cv::log::Level::Trace
                       : l == "debug" ? cv::log::Level::Debug
                       : l == "warn"  ? cv::log::Level::Warn
                       : l == "error" ? cv::log::Level::Error
                                      : cv::log::Level::Info;
  cv::log::set_sink(
      [](const cv::log::Record& r) {
        static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
        std::fprintf(stderr, "%s %s: %s\n", names[static_cast<int>(r.level)], r.target.c_str(), r.text.c_str());
      },
      min);
}

std::shared_ptr<const CorvallenGateway> open_gateway(cv::async::Runtime& rt, const Args& a, cv::api::SocketAddr addr) {
  // The browser may not open (no display, over SSH), and the gateway never learns whether it did.
  cv::oauth::SignInOptions sign_in;
  sign_in.on_sign_in = [](const std::string& url) { std::fprintf(stderr, "cvdev: sign in at: %s\n", url.c_str()); };
  auto gw = rt.block_on(CorvallenGateway::create(*a.data_dir, std::move(addr), std::move(sign_in)));
  if (!gw) fail(gw.error());
  return std::make_shared<const CorvallenGateway>(std::move(*gw));
}

cv::ServerFormData form_from(const Args& a, std::string name) {
  cv::ServerFormData form;
  form.name = std::move(name);
  if (a.stdio) {
    form.transport = "stdio";
    form.command = *a.stdio;
  } else {
    form.transport = "http";
    form.url = *a.http;
  }
  if (!a.env.empty()) form.env = a.env;
  return form;
}

int serve(const Args& a) {
  auto addr = cv::api::SocketAddr::parse(*a.listen);
  if (!addr) fail(addr.error());
  // Connections are spread over two event loops and each call stays on its connection's loop. With
  // eight connections calling at once on a busy eight-core machine, two loops served more calls than
  // one per core: a wait often brings several connections' events, and fewer threads wake.
  cv::async::Runtime rt(2);
  auto gateway = open_gateway(rt, a, *addr);

  auto control = std::make_shared<cv::api::ServerControl>();
  control->on_listening = [](const cv::api::SocketAddr& bound) {
    std::fprintf(stderr, "cvdev: listening on %s\n", bound.to_string().c_str());
    std::fflush(stderr);
  };
  boost::asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  signals.async_wait([control](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    std::fprintf(stderr, "cvdev: %s received, stopping\n", signo == SIGINT ? "SIGINT" : "SIGTERM");
    control->stop();
  });

  auto result = rt.block_on(CorvallenGateway::start(gateway, control));
  signals.cancel();
  // Every connection has ended; what they started must end too, while the loops still run to send the
  // remote sessions their DELETE.
  cv::mcp::end_upstreams(std::chrono::steady_clock::now() + cv::mcp::kUpstreamEndLimit);
  if (!result) {
    std::fprintf(stderr, "Error starting gateway: %s\n", result.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "cvdev: stopped\n");
  return 0;
}

cv::DiscoveredOnServer discover_or_fail(cv::async::Runtime& rt, std::shared_ptr<const CorvallenGateway> gateway,
                                        cv::ServerFormData form) {
  const auto report = form.validate();
  if (!report.empty()) {
    std::string text;
    for (const auto& e : report.entries) text += (text.empty() ? "" : "; ") + cv::path_text(e.path) + ": " + e.message;
    fail("invalid server: " + text);
  }
  auto found = rt.block_on(CorvallenGateway::discover_with_limit(gateway, std::move(form)));
  if (!found) fail(found.error().display());
  return std::move(*found);
}

int discover(const Args& a) {
  cv::async::Runtime rt;
  auto gateway = open_gateway(rt, a, {"127.0.0.1", 0});
  const auto found = discover_or_fail(rt, gateway, form_from(a, "discovery"));
  std::cout << cv::to_json_text(found) << std::endl;
  return 0;
}

int add_server(const Args& a) {
  cv::async::Runtime rt;
  auto gateway = open_gateway(rt, a, {"127.0.0.1", 0});
  auto form = form_from(a, *a.name);
  form.discovered = discover_or_fail(rt, gateway, form);
  auto id = rt.block_on(gateway->db()->save_server(std::nullopt, std::move(form)));
  if (!id) fail(id.error().display());
  std::cout << *id << std::endl;
  return 0;
}

int add_client(const Args& a) {
  cv::async::Runtime rt;
  auto gateway = open_gateway(rt, a, {"127.0.0.1", 0});
  cv::ClientRecord client;
  client.id = cv::util::uuid_v4();
  client.name = *a.name;
  client.status = "Detected";
  client.config_path = *a.config_path;
  client.created_at = client.updated_at = std::floor(cv::util::now_ms());
  auto db = gateway->db();
  if (auto r = rt.block_on(db->create_client(client)); !r) fail(r.error().display());
  if (auto r = rt.block_on(db->set_client_server_ids(client.id, a.servers)); !r) fail(r.error().display());
  std::cout << client.id << std::endl;
  return 0;
}

int invoke(const Args& a) {
  const std::string& command = a.positional[0];
  auto args = cv::json::parse(a.positional.size() > 1 ? a.positional[1] : "{}");
  if (!args) usage_error("JSON-ARGS: " + args.error().to_string());
  if (command == "check_for_updates") {
    std::promise<std::string> replied;
    auto reply = replied.get_future();
    const auto settings = cv::app::configured_update_settings(std::filesystem::read_symlink("/proc/self/exe"));
    cv::app::check_for_updates(settings, [&replied](std::string r) { replied.set_value(std::move(r)); });
    std::cout << reply.get() << std::endl;
    return 0;
  }
  cv::async::Runtime rt(2);
  auto gateway = open_gateway(rt, a, {"127.0.0.1", 0});
  std::promise<cv::gateway::methods::Reply> replied;
  auto reply = replied.get_future();
  cv::gateway::methods::run_command(gateway, command, std::move(*args),
                                    [&replied](cv::gateway::methods::Reply r) { replied.set_value(std::move(r)); });
  const auto answer = reply.get();
  if (!answer) {
    std::cerr << answer.error().message << std::endl;
    return 2;
  }
  std::cout << *answer << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cv::api::set_memory_policy();
  const Args args = parse_args(argc, argv);
  install_log_sink();
  try {
    if (args.command == "serve") return serve(args);
    if (args.command == "discover") return discover(args);
    if (args.command == "add-server") return add_server(args);
    if (args.command == "invoke") return invoke(args);
    return add_client(args);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
