#pragma once
// The connector WebSocket endpoint: the registry of open connector connections and the serving of
// one connection, from registration through the read loop to clean-up.
#include <cv/async/task.hpp>
#include <cv/gateway/api/rest_ws_client.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace cv::proxy {
class ProxyManager;
}

namespace cv::api {

namespace ws {
class Connection;
}

// "rest-ws-" and a random unsigned 64-bit number from the OS-seeded CSPRNG, in decimal.
std::string new_connection_id();

// The open connector connections that have registered, by id. Connections on different loops share
// it; each operation holds the lock only for itself and its log record, never across an await.
class ConnectionMap {
 public:
  // Inserts `client` under its id, replacing (and releasing) an entry of the same id.
  void add(std::shared_ptr<RestWsClient> client);
  // The entry of `id`; null, with a warning, when it is missing.
  std::shared_ptr<RestWsClient> find(const std::string& id) const;
  // Removes the entry of `id`, if it is there.
  void remove(const std::string& id);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<RestWsClient>> map_;
};

class GatewayProxy {
 public:
  // Copies share the connection map and the proxy manager.
  explicit GatewayProxy(std::shared_ptr<proxy::ProxyManager> proxy_manager);

  // Serves one upgraded connection until it ends and its clean-up is done. Never fails.
  cv::async::Task<void> handle_ws_connection(std::shared_ptr<ws::Connection> socket,
                                             std::map<std::string, std::string> query) const;

  const std::shared_ptr<proxy::ProxyManager>& proxy_manager() const { return proxy_manager_; }

 private:
  std::shared_ptr<ConnectionMap> clients_;
  std::shared_ptr<proxy::ProxyManager> proxy_manager_;
};

}  // namespace cv::api
