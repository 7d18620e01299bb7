/*
 * Owns the shared runtime and the gateway's start and stop. setup() finds the data directory,
 * blocks until the gateway is created, then starts its server as a background task; stop_gateway()
 * ends that task and the upstreams. The two meet in one locked record, which settles a race
 * between them: either the stop finds the task's future, or the start finds the stop flag and
 * launches nothing.
 */
#include "setup.hpp"

#include "config.hpp"

#include <cv/async/runtime.hpp>
#include <cv/gateway/api/gateway.hpp>
#include <cv/json/json.hpp>
#include <cv/log/log.hpp>
#include <cv/mcp/transport.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <mutex>

namespace cv::app {

cv::async::Runtime& runtime() {
  // Held by a pointer that is not deleted, so no static destructor takes the runtime down under
  // threads that still use it.
  static auto* rt = new cv::async::Runtime();
  return *rt;
}

namespace {

// The local server's run, for stopping it at the program's end.
struct LocalServer {
  std::mutex lock;
  bool stopping = false;           // under lock
  std::shared_future<void> ended;  // under lock; valid once the server's task is started
  const std::shared_ptr<cv::api::ServerControl> control = std::make_shared<cv::api::ServerControl>();
};

LocalServer& server() {
  static auto* s = new LocalServer();
  return *s;
}

}  // namespace

void spawn_background(std::move_only_function<void()> work) {
  // The shared pointer makes the handler copyable although `work` can only be moved.
  boost::asio::post(runtime().executor(), [w = std::make_shared<decltype(work)>(std::move(work))] { (*w)(); });
}

std::expected<std::shared_ptr<const AppState>, std::string> setup() {
  log::info("app_lib", "REST API server initialized on {}", kListenAddress);
  const auto base = storage_base_path();
  if (!base) return std::unexpected(std::string("Failed to get app data directory"));
  log::info("app_lib", "Gateway storage base path: {}", cv::json::debug_quote(base->string()));
  auto addr = cv::api::SocketAddr::parse(kListenAddress);
  if (!addr) return std::unexpected(std::string("Invalid address: ") + addr.error());
  log::info("app_lib", "Initializing CorvallenGateway...");

  auto built = runtime().block_on(cv::api::CorvallenGateway::create(*base, *addr));
  if (!built) {
    log::error("app_lib", "CRITICAL: Gateway initialization failed: {}", built.error());
    return std::unexpected(built.error());
  }
  auto gateway = std::make_shared<const cv::api::CorvallenGateway>(std::move(*built));
  log::info("app_lib", "CorvallenGateway initialized successfully.");

  {
    std::lock_guard lk(server().lock);
    // Ended before it started: the program is on its way out.
    if (!server().stopping) {
      // The promise is fulfilled whether the server task returns or throws, so a server that fails
      // early does not leave stop_gateway() waiting until its deadline.
      auto ended = std::make_shared<std::promise<void>>();
      server().ended = ended->get_future().share();
      boost::asio::co_spawn(runtime().executor(), cv::api::gateway_start_task(gateway, server().control),
                            [ended](std::exception_ptr) { ended->set_value(); });
    }
  }

  auto state = std::make_shared<const AppState>(AppState{gateway});
  log::info("app_lib", "Application started successfully");
  return state;
}

void stop_gateway(std::chrono::steady_clock::time_point deadline) {
  std::shared_future<void> ended;
  {
    std::lock_guard lk(server().lock);
    server().stopping = true;
    // Copied under the lock and waited on after its release, so the wait does not hold up setup().
    ended = server().ended;
  }
  // As `cvdev serve` stops: every connection ends and its upstream process groups are told to end.
  server().control->stop();
  // The future is invalid when no server was started, and waiting on it then would be undefined.
  // Time spent here comes out of the same deadline that end_upstreams() gets.
  if (ended.valid()) ended.wait_until(deadline);
  cv::mcp::end_upstreams(deadline);
}

}  // namespace cv::app
