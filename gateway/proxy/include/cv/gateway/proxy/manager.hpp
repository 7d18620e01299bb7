#pragma once
// Entry of the proxy engine: one CorvallenProxy per connector connection, built on
// the connection's first message and dropped when the connection ends.
#include <cv/async/mutex.hpp>
#include <cv/async/task.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/proxy/connector_client.hpp>
#include <cv/gateway/proxy/proxy.hpp>
#include <cv/json/json.hpp>
#include <cv/types/gateway_error.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace cv::proxy {

class ProxyManager {
 public:
  // Each connection's proxy lives on the loop of the request that builds it.
  explicit ProxyManager(std::shared_ptr<cv::db::CorvallenGatewayDB> store, ProxyOptions options = {});
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // One message of one connection: a reply to send, nothing, or an error that the
  // connection answers with "Internal error" when the message has an id. Run it on a
  // strand: it may be cancelled (a cancellation is the only exception it lets out), and
  // the upstream handshakes inside it are time-limited.
  cv::async::Task<cv::Result<std::optional<cv::json::Value>>> handle_message(
      cv::json::Value message, std::map<std::string, cv::json::Value> query,
      std::shared_ptr<ConnectorClient> client);

  // Builds and connects the connection's proxy unless it exists. The servers are those
  // of the query's "client_id", or every catalogued one without it; none if the store fails.
  // Arguments are taken by value, as by every coroutine here: the task may start after the
  // caller's temporaries are gone.
  cv::async::Task<cv::Result<void>> create_proxy_for_client_if_not_exists(
      std::shared_ptr<ConnectorClient> client, std::map<std::string, cv::json::Value> query);

  // Forgets the connection's proxy; it is destroyed once no request runs on it.
  cv::async::Task<void> remove_proxy_for_client(std::string connection_id);

  std::size_t proxy_count() const;

 private:
  // A proxy behind its own async lock, held for a whole request.
  struct LockedProxy {
    explicit LockedProxy(std::unique_ptr<CorvallenProxy> p) : proxy(std::move(p)) {}
    cv::async::Mutex mutex;
    std::unique_ptr<CorvallenProxy> proxy;
  };

  std::shared_ptr<LockedProxy> find(const std::string& connection_id) const;

  std::shared_ptr<cv::db::CorvallenGatewayDB> store_;
  ProxyOptions options_;
  // Held only for a lookup, an insert or a removal; never across an await.
  mutable std::mutex map_lock_;
  std::unordered_map<std::string, std::shared_ptr<LockedProxy>> proxies_;
};

}  // namespace cv::proxy
