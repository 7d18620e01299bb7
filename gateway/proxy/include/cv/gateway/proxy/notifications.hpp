#pragma once
// The relay: the one task per connection that passes upstream notifications on to
// the connector and refreshes the registry when a server's list changed.
#include <cv/async/channel.hpp>
#include <cv/async/task.hpp>
#include <cv/gateway/proxy/client.hpp>
#include <cv/gateway/proxy/connector_client.hpp>
#include <cv/gateway/proxy/registry.hpp>
#include <cv/json/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace cv::proxy {

class Servers;
class ServerConnection;

// One item of a proxy's notification channel: the id of the server that sent it.
using NotificationItem = std::pair<std::string, CorvallenClientNotification>;

// Capacity of a proxy's notification channel.
inline constexpr std::size_t kNotificationChannelCapacity = 100;

// How long the relay waits for one re-list after a list change. The relay is the only
// consumer of the channels that feed every upstream reader of the connection, so an
// unbounded wait on a server whose reader is stalled behind those channels would
// never end; past the limit the refresh fails like a failed listing.
inline constexpr std::chrono::milliseconds kDefaultRelistLimit{30'000};

// {"jsonrpc":"2.0","method":…,"params":…} onto the connection's queue.
cv::async::Task<std::expected<void, std::string>> send_notification(ConnectorClient& client, std::string method,
                                                                    cv::json::Value params);

// The connection of `server_id`, or "Server {} not found".
cv::async::Task<std::expected<std::shared_ptr<ServerConnection>, std::string>> get_server(
    const std::shared_ptr<Servers>& servers, const std::string& server_id);

// Handles one item completely (re-list, registry update, message) before returning.
// Runs on a strand, like the relay: each re-list is time-limited.
cv::async::Task<std::expected<void, std::string>> process_notification(
    std::string server_id, CorvallenClientNotification notification, std::shared_ptr<ConnectorClient> client,
    std::shared_ptr<CapabilityRegistry> registry, std::shared_ptr<Servers> servers,
    std::chrono::milliseconds relist_limit = kDefaultRelistLimit);

// The relay loop: one item at a time in channel order, until every sender is gone.
// It keeps `servers` only weakly, taking a share per item: the proxy owns its
// connections and ends them when it goes, even before this task has unwound.
cv::async::Task<void> relay_notifications(cv::async::Receiver<NotificationItem> receiver,
                                          std::shared_ptr<ConnectorClient> client,
                                          std::shared_ptr<CapabilityRegistry> registry, std::shared_ptr<Servers> servers,
                                          std::chrono::milliseconds relist_limit = kDefaultRelistLimit);

}  // namespace cv::proxy
