/*
 * Keeps a table of proxies, one slot per client connection, and hands each incoming message to the
 * right one, building it on the first message. Two locks are at work: map_lock_ guards the table
 * for short lookups and swaps and is not held across an await, while a proxy's own async mutex is
 * held for a whole message. Messages on one proxy are therefore answered one at a time, without
 * holding up other connections through the table. Removal only takes the proxy out of the table; a
 * message still running keeps its own share.
 */
#include <cv/gateway/proxy/manager.hpp>

#include <cv/async/runtime.hpp>
#include <cv/gateway/proxy/server.hpp>
#include <cv/log/log.hpp>
#include <cv/types/records.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <utility>
#include <vector>

namespace cv::proxy {

using cv::json::Value;

ProxyManager::ProxyManager(std::shared_ptr<cv::db::CorvallenGatewayDB> store, ProxyOptions options)
    : store_(std::move(store)), options_(options) {}

// Returns a share, so the proxy the caller got survives a removal or replacement that follows once
// the lock is released.
std::shared_ptr<ProxyManager::LockedProxy> ProxyManager::find(const std::string& connection_id) const {
  std::lock_guard guard(map_lock_);
  auto it = proxies_.find(connection_id);
  return it == proxies_.end() ? nullptr : it->second;
}

std::size_t ProxyManager::proxy_count() const {
  std::lock_guard guard(map_lock_);
  return proxies_.size();
}

cv::async::Task<cv::Result<void>> ProxyManager::create_proxy_for_client_if_not_exists(
    std::shared_ptr<ConnectorClient> client, std::map<std::string, Value> query) {
  const std::string& connection_id = client->connection_id();
  if (find(connection_id)) co_return cv::Result<void>{};

  std::vector<cv::ServerRecord> records;
  auto client_id = query.find("client_id");
  // A string client_id picks that client's servers; an absent or non-string one picks them all.
  // When the lookup fails, records stays empty and the proxy is built without servers instead of
  // failing the message.
  if (client_id != query.end() && client_id->second.is_string()) {
    const std::string id = client_id->second.get<std::string>();
    auto found = co_await store_->get_servers_for_client(id);
    if (found) records = std::move(*found);
    else cv::log::warn("system:proxy", "Failed to get servers for client {}: {}", id, found.error().display());
  } else {
    auto found = co_await store_->get_all_servers();
    if (found) records = std::move(*found);
    else cv::log::warn("system:proxy", "Failed to get all servers: {}", found.error().display());
  }
  cv::log::debug("system:proxy/request", "Creating proxy for client {} with {} configured servers", connection_id,
                 records.size());

  // The proxy's tasks and upstream sessions live on the connection's own loop, beside the connection.
  auto loop = cv::async::loop_of(co_await boost::asio::this_coro::executor);
  auto locked = std::make_shared<LockedProxy>(
      std::make_unique<CorvallenProxy>(std::move(records), store_, client, loop, options_));
  {
    auto guard = co_await locked->mutex.lock();
    CorvallenProxy& proxy = *locked->proxy;
    // Loading creates the notification channel whose receiver process_notifications takes. In the
    // other order there would be no receiver, and the relay would silently not start.
    co_await proxy.load_servers();
    proxy.process_notifications(proxy.client(), proxy.registry(), proxy.servers());
  }
  std::shared_ptr<LockedProxy> replaced;
  {
    // The proxy enters the table only once it is loaded. Loading awaits, so another call for the
    // same connection may have filled the slot meanwhile; that proxy is then replaced.
    std::lock_guard guard(map_lock_);
    auto& slot = proxies_[connection_id];
    replaced = std::move(slot);  // destroyed outside the map lock
    slot = std::move(locked);
  }
  co_return cv::Result<void>{};
}

cv::async::Task<cv::Result<std::optional<Value>>> ProxyManager::handle_message(
    Value message, std::map<std::string, Value> query, std::shared_ptr<ConnectorClient> client) {
  // A fault while building the proxy or answering (a malformed upstream answer, a failed spawn) costs
  // this message, never the connection; only a cancellation passes through.
  cv::Result<std::optional<Value>> reply;
  try {
    auto created = co_await create_proxy_for_client_if_not_exists(client, std::move(query));
    if (!created) co_return std::unexpected(std::move(created.error()));
    cv::log::debug("system:proxy/request", "proxy for client {} exists", client->connection_id());

    auto locked = find(client->connection_id());
    if (!locked) co_return std::unexpected(cv::GatewayError::server("No proxy found for client"));
    // Declared after locked, so the mutex is released before the share that keeps it alive.
    auto guard = co_await locked->mutex.lock();
    reply = co_await locked->proxy->handle_message(std::move(message));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    reply = std::unexpected(cv::GatewayError::server(e.what()));
  } catch (const std::exception& e) {
    reply = std::unexpected(cv::GatewayError::server(e.what()));
  }
  co_return reply;
}

cv::async::Task<void> ProxyManager::remove_proxy_for_client(std::string connection_id) {
  // Outlives the lock scope below, so if this is the last share, the proxy's destructor runs
  // without map_lock_ held.
  std::shared_ptr<LockedProxy> removed;
  {
    std::lock_guard guard(map_lock_);
    auto it = proxies_.find(connection_id);
    if (it != proxies_.end()) {
      removed = std::move(it->second);
      proxies_.erase(it);
    }
  }
  co_return;
}

}  // namespace cv::proxy
