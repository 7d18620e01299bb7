/*
 * Keeps the registry of connector connections and starts a session for each upgraded socket.
 * handle_ws_connection() gives the session the shared map and proxy manager, so sessions started
 * from copies of one GatewayProxy see the same clients. The map is guarded by a mutex, and clients
 * leave it as shared pointers that stay valid after removal.
 */
#include <cv/gateway/api/gateway_ws.hpp>

#include "ws_session.hpp"

#include <cv/log/log.hpp>

#include <sys/random.h>

#include <utility>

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

void ConnectionMap::add(std::shared_ptr<RestWsClient> client) {
  std::shared_ptr<RestWsClient> replaced;  // released outside the lock
  std::lock_guard lk(lock_);
  const std::string id = client->connection_id();
  // try_emplace leaves an existing entry untouched, so the old client can be swapped out on the
  // next line and kept until the lock is gone.
  auto [it, inserted] = map_.try_emplace(id, client);
  if (!inserted) replaced = std::exchange(it->second, std::move(client));
  log::info(kTarget, "Registered WebSocket client: {} (total: {})", id, map_.size());
}

std::shared_ptr<RestWsClient> ConnectionMap::find(const std::string& id) const {
  std::lock_guard lk(lock_);
  if (auto it = map_.find(id); it != map_.end()) return it->second;
  log::warn(kTarget, "Client {} not found in clients map", id);
  return nullptr;
}

void ConnectionMap::remove(const std::string& id) {
  // Declared before the guard, so it is destroyed after it: a client's destructor never runs with
  // the map locked.
  std::shared_ptr<RestWsClient> removed;  // released outside the lock
  std::lock_guard lk(lock_);
  if (auto it = map_.find(id); it != map_.end()) {
    removed = std::move(it->second);
    map_.erase(it);
  }
  log::info(kTarget, "Removed WebSocket client: {} (remaining: {})", id, map_.size());
}

std::size_t ConnectionMap::size() const {
  std::lock_guard lk(lock_);
  return map_.size();
}

GatewayProxy::GatewayProxy(std::shared_ptr<proxy::ProxyManager> proxy_manager)
    : clients_(std::make_shared<ConnectionMap>()), proxy_manager_(std::move(proxy_manager)) {}

cv::async::Task<void> GatewayProxy::handle_ws_connection(std::shared_ptr<ws::Connection> socket,
                                                         std::map<std::string, std::string> query) const {
  // Own copies: the caller's GatewayProxy may be a temporary.
  WsSession session(std::move(socket), std::move(query), clients_, proxy_manager_);
  // The session lives in this coroutine's frame, so it must be awaited here to its end.
  co_await session.run();
}

}  // namespace cv::api
