/*
 * Relays notifications from upstream servers to the client. The relay task takes items from the
 * proxy's channel one at a time, so they reach the client in channel order, and a slow item holds
 * back those behind it. Progress, cancellation and resource updates are passed on with filtered
 * parameters. A list change instead makes the proxy fetch the server's list again, store it in the
 * registry and only then notify the client. A failure on one item is logged and the loop goes on;
 * cancellation ends the task.
 */
#include <cv/gateway/proxy/notifications.hpp>
#include <cv/gateway/proxy/server.hpp>
#include <cv/async/timeout.hpp>
#include <cv/log/log.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

namespace cv::proxy {

using cv::json::Value;
using Kind = CorvallenClientNotification::Kind;

namespace {

constexpr const char* kTarget = "system:proxy/request";

using Outcome = std::expected<void, std::string>;

// Only the members MCP defines for the kind travel on; absent ones stay absent.
Value keep_members(const Value& params, std::initializer_list<std::string_view> names) {
  // Starting from an object means the result is never null, so send_notification writes a params
  // member even when nothing was kept. With the names "_meta" and "uri", {"_meta": null, "uri":
  // "a", "x": 1} becomes {"uri": "a"}.
  Value out = Value::object();
  if (!params.is_object()) return out;
  for (auto name : names)
    if (auto it = params.find(name); it != params.end() && !it->is_null()) out[std::string(name)] = *it;
  return out;
}

// One complete listing, bounded in time. Expiry reads as a failed listing.
template <class T>
cv::async::Task<cv::Result<T>> bounded(cv::async::Task<cv::Result<T>> listing, const char* what,
                                       std::chrono::milliseconds limit) {
  // Two layers of result come back: the outer one is empty when the limit expired, and the inner
  // one is the listing's own success or failure, which is returned unchanged.
  auto done = co_await cv::async::with_timeout(std::move(listing), limit);
  if (!done)
    co_return std::unexpected(cv::GatewayError::timeout(
        fmt::format("Listing {} took longer than {} ms", what, limit.count())));
  co_return std::move(*done);
}

// Fetches the server's tools again and tells the client. A missing server, a failed listing or a
// timeout returns before the registry is touched, so the previously known tools stay listed and
// callable and the client hears nothing.
cv::async::Task<Outcome> refresh_tools(const std::string& server_id, ConnectorClient& client,
                                       CapabilityRegistry& registry, const std::shared_ptr<Servers>& servers,
                                       std::chrono::milliseconds limit) {
  cv::log::info(kTarget, "Tool list changed");
  auto connection = co_await get_server(servers, server_id);
  // The local share keeps the connection alive during the listing, even if the table drops it
  // meanwhile.
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const char* what = "tools";
  auto listing = (*connection)->list_tools();
  auto tools = co_await bounded(std::move(listing), what, limit);
  if (!tools)
    co_return std::unexpected(fmt::format("Failed to refresh tools for server {}: {}", server_id, tools.error().display()));
  // Must come before the notice: a client typically answers list_changed with tools/list, which is
  // served from this registry and would otherwise still show the old tools.
  registry.update_tools(server_id, std::move(*tools));
  std::string method = "notifications/tools/list_changed";
  Value no_params(nullptr);
  co_return co_await send_notification(client, std::move(method), std::move(no_params));
}

// Follows the same steps as refresh_tools, with the same guarantee that a failure leaves the old
// prompts in place.
cv::async::Task<Outcome> refresh_prompts(const std::string& server_id, ConnectorClient& client,
                                         CapabilityRegistry& registry, const std::shared_ptr<Servers>& servers,
                                         std::chrono::milliseconds limit) {
  cv::log::info(kTarget, "Prompt list changed");
  auto connection = co_await get_server(servers, server_id);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const char* what = "prompts";
  auto listing = (*connection)->list_prompts();
  auto prompts = co_await bounded(std::move(listing), what, limit);
  if (!prompts)
    co_return std::unexpected(
        fmt::format("Failed to refresh prompts for server {}: {}", server_id, prompts.error().display()));
  // The new prompts have to be stored before the notice goes out, since prompts/list reads them
  // from the registry.
  registry.update_prompts(server_id, std::move(*prompts));
  std::string method = "notifications/prompts/list_changed";
  Value no_params(nullptr);
  co_return co_await send_notification(client, std::move(method), std::move(no_params));
}

// Needs two listings, because one resource notice covers both resources and their templates. Each
// has the full limit to itself, so with a limit of 5000 ms the refresh can take about 10000 ms.
cv::async::Task<Outcome> refresh_resources(const std::string& server_id, ConnectorClient& client,
                                           CapabilityRegistry& registry, const std::shared_ptr<Servers>& servers,
                                           std::chrono::milliseconds limit) {
  cv::log::info(kTarget, "Resource list changed");
  auto connection = co_await get_server(servers, server_id);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const char* resources_what = "resources";
  auto resources_listing = (*connection)->list_resources();
  auto resources = co_await bounded(std::move(resources_listing), resources_what, limit);
  if (!resources)
    co_return std::unexpected(
        fmt::format("Failed to refresh resources for server {}: {}", server_id, resources.error().display()));
  // Both lists or neither: a failed template listing discards the resources too.
  const char* templates_what = "resource templates";
  auto templates_listing = (*connection)->list_resource_templates();
  auto templates = co_await bounded(std::move(templates_listing), templates_what, limit);
  if (!templates)
    co_return std::unexpected(
        fmt::format("Failed to refresh resource templates for server {}: {}", server_id, templates.error().display()));
  // Both registry updates wait until both listings have succeeded, and the single notice follows
  // them.
  registry.update_resources(server_id, std::move(*resources));
  registry.update_resource_templates(server_id, std::move(*templates));
  std::string method = "notifications/resources/list_changed";
  Value no_params(nullptr);
  co_return co_await send_notification(client, std::move(method), std::move(no_params));
}

}  // namespace

// Sends one JSON-RPC message without an id, so no answer is expected. Only a null params is left
// out; an empty object is still sent as "params": {}.
cv::async::Task<Outcome> send_notification(ConnectorClient& client, std::string method, Value params) {
  Value message = Value::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  // MCP clients refuse "params":null on a notification, so a list-changed notice goes without it.
  if (!params.is_null()) message["params"] = std::move(params);
  auto sent = co_await client.send_message(std::move(message));
  if (!sent) co_return std::unexpected("Failed to send message: " + sent.error());
  co_return Outcome{};
}

// Turns a null connection into an error text, so the refresh functions can pass it straight on to
// the log.
cv::async::Task<std::expected<std::shared_ptr<ServerConnection>, std::string>> get_server(
    const std::shared_ptr<Servers>& servers, const std::string& server_id) {
  auto connection = co_await servers->get_server(server_id);
  if (!connection) co_return std::unexpected(fmt::format("Server {} not found", server_id));
  co_return connection;
}

// Owns its arguments by value. The refresh functions borrow them by reference, which holds because
// they are awaited here and this frame outlives them.
cv::async::Task<Outcome> process_notification(std::string server_id, CorvallenClientNotification notification,
                                              std::shared_ptr<ConnectorClient> client,
                                              std::shared_ptr<CapabilityRegistry> registry,
                                              std::shared_ptr<Servers> servers, std::chrono::milliseconds relist_limit) {
  switch (notification.kind) {
    case Kind::Progress: {
      cv::log::info(kTarget, "Progress notification");
      // The token must survive the filter, since the client uses it to match progress to its
      // request.
      auto params = keep_members(notification.params, {"_meta", "message", "progress", "progressToken", "total"});
      std::string method = "notifications/progress";
      co_return co_await send_notification(*client, std::move(method), std::move(params));
    }
    case Kind::Cancelled: {
      cv::log::info(kTarget, "Cancelled notification");
      auto params = keep_members(notification.params, {"_meta", "reason", "requestId"});
      std::string method = "notifications/cancelled";
      co_return co_await send_notification(*client, std::move(method), std::move(params));
    }
    case Kind::ResourceUpdated: {
      cv::log::info(kTarget, "Resource updated notification");
      auto params = keep_members(notification.params, {"_meta", "uri"});
      std::string method = "notifications/resources/updated";
      co_return co_await send_notification(*client, std::move(method), std::move(params));
    }
    case Kind::ToolListChanged:
      co_return co_await refresh_tools(server_id, *client, *registry, servers, relist_limit);
    case Kind::PromptListChanged:
      co_return co_await refresh_prompts(server_id, *client, *registry, servers, relist_limit);
    case Kind::ResourceListChanged:
      co_return co_await refresh_resources(server_id, *client, *registry, servers, relist_limit);
  }
  // Reached only by a kind that matches no case above; it counts as handled and is not logged as
  // an error.
  co_return Outcome{};
}

cv::async::Task<void> relay_notifications(cv::async::Receiver<NotificationItem> receiver,
                                          std::shared_ptr<ConnectorClient> client,
                                          std::shared_ptr<CapabilityRegistry> registry, std::shared_ptr<Servers> servers,
                                          std::chrono::milliseconds relist_limit) {
  // The connection table is only borrowed per item: it belongs to the proxy, which must be able to
  // end its upstream sessions when it goes, without waiting for this task to unwind.
  std::weak_ptr<Servers> table = servers;
  // Without this reset the parameter would hold the table for the whole life of the task, and the
  // weak pointer above would gain nothing.
  servers.reset();
  try {
    // Ends when the channel yields no further item, after the senders are gone.
    while (auto item = co_await receiver.receive()) {
      auto& [server_id, notification] = *item;
      cv::log::info(kTarget, "Received notification from server {}", server_id);
      auto current = table.lock();
      if (!current) co_return;  // the proxy is gone; its cancellation is on the way
      std::expected<void, std::string> outcome;
      // This inner try confines a failure to its item. Without it, one malformed listing would
      // reach the outer catch and stop the relay for all servers of this client.
      try {
        // The locked share is moved into the call, so this loop holds no share of the table while
        // it waits for the next item.
        outcome = co_await process_notification(server_id, std::move(notification), client, registry,
                                                std::move(current), relist_limit);
      } catch (const boost::system::system_error& e) {
        // Cancellation has to leave the loop, so it is rethrown to the outer catch instead of
        // being logged as a failed item.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        outcome = std::unexpected(std::string(e.what()));
      } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
      } catch (...) {
        outcome = std::unexpected(std::string("unknown failure"));
      }
      if (!outcome) cv::log::error(kTarget, "Error processing notification: {}", outcome.error());
    }
  } catch (...) {
    // Cancelled with its proxy: the item in hand is abandoned.
  }
}

}  // namespace cv::proxy
