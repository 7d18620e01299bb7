/*
 * Serves one client's MCP session on behalf of several upstream servers. Construction fills the
 * registry from stored records, load_servers then opens the connections, and process_notifications
 * starts the relay, which needs the channel that loading creates. Incoming messages are split by
 * method: the handshake, pings and listings are answered locally from the registry, and other
 * methods go to forward_message. In the other direction, one forwarder per connected server feeds
 * a shared bounded channel, which a single relay task empties towards the client.
 */
#include <cv/gateway/proxy/forwarding.hpp>
#include <cv/gateway/proxy/messages.hpp>
#include <cv/gateway/proxy/proxy.hpp>
#include <cv/gateway/proxy/server.hpp>
#include <cv/log/log.hpp>
#include <cv/mcp/schema.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <string_view>
#include <utility>

namespace cv::proxy {

using cv::json::Value;

namespace {

constexpr const char* kTarget = "system:proxy/request";

using Reply = cv::Result<std::optional<Value>>;

// The connector's initialize parameters, read as the MCP type; only the protocol version is kept.
std::expected<std::string, std::string> read_initialize_params(const Value& params) {
  // The check runs first because at() and get() below would throw on a missing or non-string
  // version instead of giving an error that can be sent to the client.
  if (auto checked = cv::mcp::check_initialize_params(params); !checked) return std::unexpected(std::move(checked.error()));
  return params.at("protocolVersion").get<std::string>();
}

// Like create_error_response, but a message without an id gets no reply instead of one with a null
// id.
Reply error_reply(const McpError& error, const std::optional<RequestId>& id) {
  if (!id) return std::optional<Value>{};
  auto reply = create_error_response(error, id);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::optional<Value>{std::move(*reply)};
}

template <class Item>
Value list_json(const std::vector<Item>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// Passes one upstream server's notifications into the proxy's channel, in order,
// waiting while the channel is full. It holds the stream, not the connection: the
// connection must end with the proxy, not whenever a cancelled forwarder unwinds
// (possibly while the runtime itself is being torn down).
cv::async::Task<void> forward_notifications(std::string server_id, NotificationStream stream,
                                            cv::async::Sender<NotificationItem> channel) {
  try {
    while (auto notification = co_await stream.next()) {
      // The channel is shared by all servers, so each item carries the id of its origin; the relay
      // needs it to know which server to list again.
      NotificationItem item{server_id, std::move(*notification)};
      // A false result means the receiving end is closed. No later item could be delivered either,
      // so the forwarder stops.
      if (!co_await channel.send(std::move(item))) {
        cv::log::error(kTarget, "Failed to send notification to channel: {}", "channel closed");
        co_return;
      }
    }
  } catch (...) {
    // Cancelled with the proxy.
  }
}

}  // namespace

// Opens no connection. It registers the capabilities stored in the records, so items are listed
// from the start, including those of a server that later fails to connect.
CorvallenProxy::CorvallenProxy(std::vector<cv::ServerRecord> servers, std::shared_ptr<cv::db::CorvallenGatewayDB> store,
                               std::shared_ptr<ConnectorClient> client, cv::async::Executor executor,
                               ProxyOptions options)
    : records_(std::move(servers)),
      registry_(std::make_shared<CapabilityRegistry>()),
      servers_(std::make_shared<Servers>()),
      store_(std::move(store)),
      client_(std::move(client)),
      executor_(executor),
      options_(options),
      tasks_(executor) {
  for (const auto& record : records_) registry_->add_server(record);
}

// Stops the forwarders and the relay before the members are destroyed, so the tasks are told to
// end before the proxy lets go of its table.
CorvallenProxy::~CorvallenProxy() {
  cv::log::info(kTarget, "Dropping CorvallenProxy");
  // No task owns a connection: the table goes with this proxy, and with it the
  // upstream sessions and their child processes.
  tasks_.cancel_all();
}

// Connects the servers one after another in record order, so a slow one delays those behind it. A
// failed server is logged and skipped, and the call still succeeds, even when no server could be
// connected.
cv::async::Task<cv::Result<void>> CorvallenProxy::load_servers() {
  cv::log::info(kTarget, "Loading {} configured servers", records_.size());
  // The capacity bounds how many notifications can pile up; once it is reached, forwarders wait
  // until the relay catches up.
  auto [sender, receiver] = cv::async::make_channel<NotificationItem>(executor_, kNotificationChannelCapacity);
  notification_receiver_ = std::move(receiver);

  for (const auto& record : records_) {
    ConnectOptions connect;
    connect.sign_in = options_.sign_in;
    auto connection = std::make_shared<ServerConnection>(record, store_, std::move(connect));
    auto connected = co_await connection->connect();
    if (!connected) {
      cv::log::error(kTarget, "Failed to connect server {}: {}", record.id, connected.error().display());
      continue;  // releasing the connection ends whatever it started
    }
    auto stream = connection->receive_notifications();
    // The task outlives this loop pass, so it takes its own copies of the id and the sender and
    // owns the stream.
    tasks_.spawn(forward_notifications(record.id, std::move(stream), sender));
    co_await servers_->add_server(connection);
  }
  // From here on only the forwarders hold senders: the channel ends with the last of them.
  co_return cv::Result<void>{};
}

// Starts the relay at most once per loaded channel; before load_servers, or on a second call, it
// does nothing.
void CorvallenProxy::process_notifications(std::shared_ptr<ConnectorClient> client,
                                           std::shared_ptr<CapabilityRegistry> registry,
                                           std::shared_ptr<Servers> servers) {
  if (!notification_receiver_) return;
  auto receiver = std::move(*notification_receiver_);
  // Moving out of an optional leaves it engaged, so without the reset a second call would start
  // another relay on an emptied receiver.
  notification_receiver_.reset();
  tasks_.spawn(relay_notifications(std::move(receiver), std::move(client), std::move(registry), std::move(servers),
                                   options_.relist_limit));
}

// Returns a reply, an empty optional when nothing is to be sent, or an error when the message has
// no string method.
cv::async::Task<Reply> CorvallenProxy::handle_message(Value message) {
  if (!message.is_object() || !message.contains("method") || !message.at("method").is_string())
    co_return std::unexpected(cv::GatewayError::server("Missing 'method' field in message"));
  auto id = request_id(message);
  // An id that cannot be read cannot be echoed, so the error goes out with a null id. For example,
  // "id": 1.5 gives -32600 and "id": null.
  if (!id) {
    auto reply = create_error_response(id.error(), std::nullopt);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::optional<Value>{std::move(*reply)};
  }
  const std::string method = message.at("method").get<std::string>();

  if (method == "initialize") co_return co_await handle_initialize(message, std::move(*id));
  if (method == "ping") co_return create_proxy_response(Value::object(), *id);
  // Listings come from the registry without asking a server, so they show what was stored at
  // construction or by the latest refresh.
  if (method == "tools/list") co_return create_proxy_response(Value{{"tools", list_json(registry_->get_tools())}}, *id);
  if (method == "prompts/list")
    co_return create_proxy_response(Value{{"prompts", list_json(registry_->get_prompts())}}, *id);
  if (method == "resources/list")
    co_return create_proxy_response(Value{{"resources", list_json(registry_->get_resources())}}, *id);
  if (method == "resources/templates/list")
    co_return create_proxy_response(Value{{"resourceTemplates", list_json(registry_->get_resource_templates())}}, *id);
  if (method == "notifications/initialized") co_return std::optional<Value>{};
  // Tool calls, prompt fetches and resource reads go upstream from here; forward_message also
  // deals with unknown methods.
  co_return co_await forward_message(std::move(message), registry_, servers_);
}

cv::async::Task<Reply> CorvallenProxy::handle_initialize(const Value& message, std::optional<RequestId> id) {
  auto params = message.find("params");
  // Missing and invalid parameters both give -32602, the JSON-RPC code for invalid params, and
  // only if the message has an id.
  if (params == message.end()) co_return error_reply(make_mcp_error(-32602, "Missing initialize params"), id);
  auto version = read_initialize_params(*params);
  if (!version) co_return error_reply(make_mcp_error(-32602, "Invalid initialize params: " + version.error()), id);
  co_return create_proxy_response(CapabilityRegistry::initialize(*version), id);
}

}  // namespace cv::proxy
