/*
 * Parses and prints socket addresses, assembles the gateway object and drives its HTTP server from
 * start to stop. create() sets up the store first, because the proxy manager is built on it, and
 * the gateway proxy then wraps that manager. gateway_start_task() calls start(), which passes a
 * copy of the gateway proxy to run_local_server() and waits there until the server ends.
 * ServerControl links the server to its host: one side leaves a stop action in it and the other
 * triggers it, in either order.
 */
#include <cv/gateway/api/gateway.hpp>

#include "http_server.hpp"

#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/proxy/manager.hpp>
#include <cv/log/log.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <mutex>
#include <cstdio>

namespace cv::api {

namespace asio = boost::asio;

// Splits at the last colon, so "[::1]:8080" gives the host "[::1]" and the port "8080". An IPv6
// address without brackets is refused, because "::1:8080" could be an address alone or an address
// and a port.
std::expected<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("Invalid address: " + std::string(text));
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec || (ip.is_v6() && !bracketed)) return std::unexpected("Invalid address: " + std::string(text));
  unsigned port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so the end check refuses "80x". The
  // number is read into a wider type, so that 70000 is caught here instead of being cut down by
  // the 16-bit cast.
  if (err != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return std::unexpected("Invalid address: " + std::string(text));
  }
  // Stores the address as Asio prints it, so "[0:0:0:0:0:0:0:1]:80" and "[::1]:80" give equal
  // values.
  return SocketAddr{ip.to_string(), static_cast<std::uint16_t>(port)};
}

std::string SocketAddr::to_string() const {
  // Only IPv6 text holds a colon; it gets its brackets back so that parse() can read the result.
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

void ServerControl::stop() {
  std::function<void()> action;
  {
    std::lock_guard lk(mutex_);
    stop_requested_ = true;
    // Copied under the lock but run after its release, so an action that calls back into this
    // object does not deadlock.
    action = stop_action_;
  }
  if (action) action();
}

void ServerControl::set_stop_action(std::function<void()> action) {
  bool run_now;
  {
    std::lock_guard lk(mutex_);
    stop_action_ = action;
    // Storing the action and reading the flag under one lock means a concurrent stop() either
    // finds the action or has already left the flag, so the request is not lost. The flag is never
    // reset.
    run_now = stop_requested_ && action;
  }
  if (run_now) action();
}

CorvallenGateway::CorvallenGateway(SocketAddr addr, std::shared_ptr<db::CorvallenGatewayDB> db,
                                   std::shared_ptr<proxy::ProxyManager> proxy_manager, GatewayProxy gateway_proxy,
                                   cv::async::Executor executor, cv::oauth::SignInOptions sign_in)
    : addr_(std::move(addr)),
      db_(std::move(db)),
      proxy_manager_(std::move(proxy_manager)),
      gateway_proxy_(std::move(gateway_proxy)),
      executor_(std::move(executor)),
      sign_in_(std::move(sign_in)) {}

cv::async::Task<std::expected<CorvallenGateway, std::string>> CorvallenGateway::create(
    std::filesystem::path storage_base_path, SocketAddr addr, cv::oauth::SignInOptions sign_in) {
  constexpr std::string_view target = "system:Gateway::new";
  log::info(target, "Initializing CorvallenGateway...");
  auto db = co_await db::setup::setup_database(std::move(storage_base_path));
  if (!db) co_return std::unexpected("Internal database setup failed: " + db.error());
  log::info(target, "Internal database setup complete.");
  auto ex = co_await asio::this_coro::executor;
  // The manager gets copies of the store pointer and the sign-in options, since both are moved
  // into the gateway object further down.
  auto manager = std::make_shared<proxy::ProxyManager>(*db, proxy::ProxyOptions{.sign_in = sign_in});
  log::info(target, "ProxyManager initialized.");
  GatewayProxy gateway_proxy(manager);
  // Keep the runtime itself, not the strand this start-up ran on, so later tasks are not serialised on it.
  cv::async::Executor runtime = ex;
  // target() returns null for any other executor type, and the executor is then kept as it is.
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) runtime = strand->get_inner_executor();
  co_return CorvallenGateway(std::move(addr), std::move(*db), std::move(manager), std::move(gateway_proxy),
                             std::move(runtime), std::move(sign_in));
}

cv::async::Task<std::expected<void, std::string>> CorvallenGateway::start(std::shared_ptr<const CorvallenGateway> self,
                                                                          std::shared_ptr<ServerControl> control) {
  auto shared_proxy = std::make_shared<GatewayProxy>(self->gateway_proxy_);
  co_return co_await run_local_server(std::move(shared_proxy), self->addr_, std::move(control));
}

cv::async::Task<void> gateway_start_task(std::shared_ptr<const CorvallenGateway> gateway,
                                         std::shared_ptr<ServerControl> control) {
  std::expected<void, std::string> result;
  try {
    result = co_await CorvallenGateway::start(gateway, std::move(control));
  } catch (const std::exception& e) {
    // Exceptions are turned into the same result as a returned error, so both kinds of failure
    // share the report below.
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("unknown failure"));
  }
  if (result) {
    log::info("app_lib", "Gateway started successfully");
  } else {
    log::error("app_lib", "Error starting gateway: {}", result.error());
    // The task's own failure report: the process goes on without the local API.
    std::fprintf(stderr, "Error starting gateway: %s\n", result.error().c_str());
    std::fflush(stderr);
  }
}

}  // namespace cv::api
