#include "setup.hpp"

#include "config.hpp"

#include <cv/async/runtime.hpp>
#include <cv/gateway/api/gateway.hpp>
#include <cv/json/json.hpp>
#include <cv/log/log.hpp>

#include <boost/asio/post.hpp>

namespace cv::app {

cv::async::Runtime& runtime() {
  static auto* rt = new cv::async::Runtime();
  return *rt;
}

void spawn_background(std::move_only_function<void()> work) {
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

  boost::asio::co_spawn(runtime().executor(), cv::api::gateway_start_task(gateway), boost::asio::detached);

  auto state = std::make_shared<const AppState>(AppState{gateway});
  log::info("app_lib", "Application started successfully");
  return state;
}

}  // namespace cv::app
