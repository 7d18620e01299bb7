#pragma once
// Upstream server connections: one MCP client connection to one catalogued server (a child process over
// stdio, or Streamable HTTP with an OAuth sign-in when the server demands one), and `Servers`, the live
// connections of one proxy by server id.
#include <cv/async/mutex.hpp>
#include <cv/async/task.hpp>
#include <cv/async/task_set.hpp>
#include <cv/gateway/oauth/oauth.hpp>
#include <cv/gateway/proxy/client.hpp>
#include <cv/json/json.hpp>
#include <cv/mcp/error.hpp>
#include <cv/mcp/schema.hpp>
#include <cv/mcp/session.hpp>
#include <cv/types/gateway_error.hpp>
#include <cv/types/records.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace cv::db {
class CorvallenGatewayDB;
}

namespace cv::proxy {

// Meets an authorization demand with the provider of the token that the authorised transport attaches.
using Authorizer = std::function<cv::async::Task<cv::Result<std::shared_ptr<cv::mcp::AuthProvider>>>(
    std::string url, std::optional<std::string> challenge, std::shared_ptr<cv::db::CorvallenGatewayDB> store)>;

struct ConnectOptions {
  // Bound on each MCP handshake (not on an OAuth sign-in): one wedged server must not hold up every
  // connector connection of its clients. On expiry the handshake fails and the child is ended.
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(30);
  // How an HTTP server's authorization demand is met; oauth::authorize unless a test says otherwise.
  Authorizer authorize;
  // Drop every notification from the start of the handshake on (discovery: nobody relays them).
  bool discard_notifications = false;
  // For oauth::authorize, when `authorize` is not set.
  cv::oauth::SignInOptions sign_in{};
};

class ServerConnection {
 public:
  // Unconnected: a copy of the record, a share of the store, empty capabilities, no running client.
  ServerConnection(cv::ServerRecord record, std::shared_ptr<cv::db::CorvallenGatewayDB> store,
                   ConnectOptions options = {});
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Connects by the record's transport ("stdio" or "http", exactly); errors carry the texts of the
  // gateway's connection rules ("Unsupported transport type: {}", "Failed to initialize client: {}", ...).
  cv::async::Task<cv::Result<void>> connect();

  // Calls on the running client. Without one: the MCP error -32603 "Client is not connected".
  cv::async::Task<std::expected<cv::json::Value, cv::mcp::Error>> call_tool(std::string name, cv::json::Value arguments);
  cv::async::Task<std::expected<cv::json::Value, cv::mcp::Error>> get_prompt(std::string name,
                                                                             std::optional<cv::json::Value> arguments);
  cv::async::Task<std::expected<cv::json::Value, cv::mcp::Error>> read_resource(std::string uri);

  // Complete listings (every page, in the server's order). Without a client: GatewayError::Server
  // "Client is not connected"; a failed listing: "Failed to retrieve tools: {}" and so on.
  cv::async::Task<cv::Result<std::vector<cv::mcp::Tool>>> list_tools();
  cv::async::Task<cv::Result<std::vector<cv::mcp::Prompt>>> list_prompts();
  cv::async::Task<cv::Result<std::vector<cv::mcp::Resource>>> list_resources();
  cv::async::Task<cv::Result<std::vector<cv::mcp::ResourceTemplate>>> list_resource_templates();

  // The four lists of the kinds the server announced, and its capabilities.
  cv::async::Task<cv::Result<cv::DiscoveredOnServer>> discover();

  // The notifications of the running client's handler; an empty stream without a running client.
  NotificationStream receive_notifications();
  // Returns once every notification that the server sent so far has been queued for the connector
  // (or dropped): a reply to a forwarded request waits here, so that it cannot overtake them.
  cv::async::Task<void> notifications_settled();

  const cv::ServerRecord& record() const { return record_; }
  const std::string& id() const { return record_.id; }
  const cv::mcp::ServerCapabilities& capabilities() const { return capabilities_; }
  const std::shared_ptr<cv::mcp::Session>& client() const { return client_; }
  const std::shared_ptr<CorvallenClient>& handler() const { return handler_; }

 struct Handshake;  // what a successful handshake leaves

 private:
  void adopt(Handshake done);
  cv::async::Task<cv::Result<void>> connect_stdio();
  cv::async::Task<cv::Result<void>> connect_http();
  cv::async::Task<cv::Result<void>> connect_http_with_oauth(const cv::mcp::Error& failure);

  cv::ServerRecord record_;
  std::shared_ptr<cv::db::CorvallenGatewayDB> store_;
  ConnectOptions options_;
  cv::async::Executor executor_;
  cv::mcp::ServerCapabilities capabilities_;
  std::shared_ptr<CorvallenClient> handler_;
  std::shared_ptr<cv::mcp::Session> client_;
  std::unique_ptr<cv::async::TaskSet> tasks_;  // the discarding task, if any
};

// The live connections of one proxy, by server id. A later entry replaces an earlier one of the same id.
class Servers {
 public:
  Servers() = default;
  cv::async::Task<void> add_server(std::shared_ptr<ServerConnection> connection);
  // The connection of that id, or null.
  cv::async::Task<std::shared_ptr<ServerConnection>> get_server(std::string id);

 private:
  cv::async::Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<ServerConnection>> map_;
};

namespace server {
// The WWW-Authenticate text of the first authorization demand in the error's chain, or none.
std::optional<std::string> authorization_challenge(const cv::mcp::Error& error);
}  // namespace server

}  // namespace cv::proxy
