#pragma once
// The proxy of one connector connection: one MCP server made of that connection's
// upstream servers. It owns its upstream connections (and so their child
// processes), its registry and its background tasks; destroying it ends them all.
#include <cv/async/channel.hpp>
#include <cv/async/task.hpp>
#include <cv/async/task_set.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/oauth/oauth.hpp>
#include <cv/gateway/proxy/connector_client.hpp>
#include <cv/gateway/proxy/messages.hpp>
#include <cv/gateway/proxy/notifications.hpp>
#include <cv/gateway/proxy/registry.hpp>
#include <cv/json/json.hpp>
#include <cv/types/gateway_error.hpp>
#include <cv/types/records.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace cv::proxy {

class Servers;

struct ProxyOptions {
  // Bound on one re-list by the relay (see kDefaultRelistLimit).
  std::chrono::milliseconds relist_limit = kDefaultRelistLimit;
  // For the OAuth sign-ins of the upstream connections.
  cv::oauth::SignInOptions sign_in{};
};

class CorvallenProxy {
 public:
  // Fills the registry from the records' stored discovery results; contacts no server.
  CorvallenProxy(std::vector<cv::ServerRecord> servers, std::shared_ptr<cv::db::CorvallenGatewayDB> store,
                 std::shared_ptr<ConnectorClient> client, cv::async::Executor executor, ProxyOptions options = {});
  ~CorvallenProxy();
  CorvallenProxy(const CorvallenProxy&) = delete;
  CorvallenProxy& operator=(const CorvallenProxy&) = delete;

  // Connects every server in list order, one after another; a server that fails is
  // logged and skipped. Starts one notification forwarder per connected server.
  cv::async::Task<cv::Result<void>> load_servers();

  // Starts the relay on the notification channel made by load_servers (once).
  void process_notifications(std::shared_ptr<ConnectorClient> client, std::shared_ptr<CapabilityRegistry> registry,
                             std::shared_ptr<Servers> servers);

  // One connector message; the caller holds this proxy's lock for the whole call.
  cv::async::Task<cv::Result<std::optional<cv::json::Value>>> handle_message(cv::json::Value message);

  const std::shared_ptr<CapabilityRegistry>& registry() const { return registry_; }
  const std::shared_ptr<Servers>& servers() const { return servers_; }
  const std::shared_ptr<ConnectorClient>& client() const { return client_; }

 private:
  cv::async::Task<cv::Result<std::optional<cv::json::Value>>> handle_initialize(const cv::json::Value& message,
                                                                               std::optional<RequestId> id);

  std::vector<cv::ServerRecord> records_;
  std::shared_ptr<CapabilityRegistry> registry_;
  std::shared_ptr<Servers> servers_;
  std::shared_ptr<cv::db::CorvallenGatewayDB> store_;
  std::shared_ptr<ConnectorClient> client_;
  cv::async::Executor executor_;
  ProxyOptions options_;
  std::optional<cv::async::Receiver<NotificationItem>> notification_receiver_;
  cv::async::TaskSet tasks_;  // forwarders and the relay; last member, first to go
};

}  // namespace cv::proxy
