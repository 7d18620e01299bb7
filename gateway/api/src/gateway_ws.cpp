#include <cv/gateway/api/gateway_ws.hpp>

#include "ws_session.hpp"

#include <cv/log/log.hpp>

#include <sys/random.h>

namespace cv::api {

namespace {
constexpr std::string_view kTarget = "system:rest_server";
}  // namespace

std::string new_connection_id() {
  std::uint64_t n = 0;
  // The kernel's CSPRNG; a short read happens only on a signal, so retry.
  while (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
  }
  return "rest-ws-" + std::to_string(n);
}

cv::async::Task<void> ConnectionMap::add(std::shared_ptr<RestWsClient> client) {
  auto guard = co_await mutex_.lock();
  const std::string id = client->connection_id();
  map_.insert_or_assign(id, std::move(client));
  log::info(kTarget, "Registered WebSocket client: {} (total: {})", id, map_.size());
}

cv::async::Task<std::shared_ptr<RestWsClient>> ConnectionMap::find(const std::string& id) {
  auto guard = co_await mutex_.lock();
  if (auto it = map_.find(id); it != map_.end()) co_return it->second;
  log::warn(kTarget, "Client {} not found in clients map", id);
  co_return nullptr;
}

cv::async::Task<void> ConnectionMap::remove(const std::string& id) {
  auto guard = co_await mutex_.lock();
  map_.erase(id);
  log::info(kTarget, "Removed WebSocket client: {} (remaining: {})", id, map_.size());
}

cv::async::Task<std::size_t> ConnectionMap::size() {
  auto guard = co_await mutex_.lock();
  co_return map_.size();
}

GatewayProxy::GatewayProxy(std::shared_ptr<proxy::ProxyManager> proxy_manager)
    : clients_(std::make_shared<ConnectionMap>()), proxy_manager_(std::move(proxy_manager)) {}

cv::async::Task<std::size_t> GatewayProxy::connection_count() const {
  auto clients = clients_;
  co_return co_await clients->size();
}

cv::async::Task<void> GatewayProxy::handle_ws_connection(std::shared_ptr<ws::Connection> socket,
                                                         std::map<std::string, std::string> query) const {
  // Own copies: the caller's GatewayProxy may be a temporary.
  WsSession session(std::move(socket), std::move(query), clients_, proxy_manager_);
  co_await session.run();
}

}  // namespace cv::api
