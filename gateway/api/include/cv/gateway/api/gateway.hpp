#pragma once
// The gateway service object: built once at start-up over the store, it owns the proxy manager and
// the connector WebSocket gateway, runs the local HTTP server and discovers unsaved servers.
#include <cv/async/task.hpp>
#include <cv/gateway/api/gateway_ws.hpp>
#include <cv/gateway/oauth/oauth.hpp>
#include <cv/types/forms.hpp>
#include <cv/types/gateway_error.hpp>
#include <cv/types/records.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace cv::db {
class CorvallenGatewayDB;
}
namespace cv::proxy {
class ProxyManager;
}

namespace cv::api {

// An IP address and a port, e.g. 127.0.0.1:11111 or [::1]:8080.
struct SocketAddr {
  std::string ip;
  std::uint16_t port = 0;

  static std::expected<SocketAddr, std::string> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

// What a host needs around the local server: the address actually bound (port 0 asks the OS for a
// free one; cvdev and tests) and a way to stop it (also the application, at its end).
class ServerControl {
 public:
  // Called once from the server's task when the listener is bound.
  std::function<void(const SocketAddr&)> on_listening;

  // From any thread, also before the server is up: stops accepting, ends every connection (their
  // clean-up runs in full) and lets the start operation complete with success.
  void stop();

  // Used by the server: registers what stop() does; runs it at once when stop() came first.
  void set_stop_action(std::function<void()> action);

 private:
  std::mutex mutex_;
  bool stop_requested_ = false;
  std::function<void()> stop_action_;
};

class CorvallenGateway {
 public:
  // The store set-up, the proxy manager and the gateway proxy, in this order. Opens no socket.
  // Fails only when the store cannot be set up: "Internal database setup failed: {}". `sign_in` goes
  // to every OAuth sign-in of the gateway's connections and discoveries.
  static cv::async::Task<std::expected<CorvallenGateway, std::string>> create(std::filesystem::path storage_base_path,
                                                                             SocketAddr addr,
                                                                             cv::oauth::SignInOptions sign_in = {});

  // Builds and runs the local HTTP server on `addr`; completes when the server has stopped, or with
  // "Failed to launch Beast: {}" when it cannot listen.
  static cv::async::Task<std::expected<void, std::string>> start(std::shared_ptr<const CorvallenGateway> self,
                                                                 std::shared_ptr<ServerControl> control = nullptr);

  // Connects to the server that the (already validated) form describes through a temporary upstream
  // connection, lists what it offers and records a "server.discovered" event. No time limit of its own;
  // abandoning the task ends the connection, its child process and any wait.
  static cv::async::Task<cv::Result<DiscoveredOnServer>> perform_discovery(std::shared_ptr<const CorvallenGateway> self,
                                                                           ServerFormData form);

  // perform_discovery under a time limit: on expiry the discovery is abandoned first, then the error
  // record and the "server.discovery.timeout" event are written and Timeout
  // "Discovery timed out after {} seconds" is returned.
  static constexpr std::chrono::seconds kDiscoveryLimit{30};
  static cv::async::Task<cv::Result<DiscoveredOnServer>> discover_with_limit(
      std::shared_ptr<const CorvallenGateway> self, ServerFormData form,
      std::chrono::milliseconds limit = kDiscoveryLimit);

  const SocketAddr& addr() const { return addr_; }
  const std::shared_ptr<db::CorvallenGatewayDB>& db() const { return db_; }
  const std::shared_ptr<proxy::ProxyManager>& proxy_manager() const { return proxy_manager_; }
  const GatewayProxy& gateway_proxy() const { return gateway_proxy_; }
  // The runtime the gateway was created on; the catalogue commands run their tasks there.
  const cv::async::Executor& executor() const { return executor_; }

 private:
  CorvallenGateway(SocketAddr addr, std::shared_ptr<db::CorvallenGatewayDB> db,
                   std::shared_ptr<proxy::ProxyManager> proxy_manager, GatewayProxy gateway_proxy,
                   cv::async::Executor executor, cv::oauth::SignInOptions sign_in);

  SocketAddr addr_;
  std::shared_ptr<db::CorvallenGatewayDB> db_;
  std::shared_ptr<proxy::ProxyManager> proxy_manager_;
  GatewayProxy gateway_proxy_;
  cv::async::Executor executor_;
  cv::oauth::SignInOptions sign_in_;
};

// The background task that runs the start operation. Logs "Gateway started successfully" once the
// server has stopped; on a failure logs "Error starting gateway: {}" and reports the same line on
// standard error. Never throws.
cv::async::Task<void> gateway_start_task(std::shared_ptr<const CorvallenGateway> gateway,
                                         std::shared_ptr<ServerControl> control = nullptr);

}  // namespace cv::api
