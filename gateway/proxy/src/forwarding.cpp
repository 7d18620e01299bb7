/*
 * Routes tool calls, prompt fetches and resource reads from a connected client to the upstream
 * server that owns the item, and wraps the outcome as a JSON-RPC reply. Each handler reads its
 * parameters, asks the registry for a route, turns the route into a live connection, awaits the
 * upstream call and then builds the answer. Parameter errors come back as a failed Result, while
 * routing and upstream failures go through handle_service_error, which can turn them into an error
 * reply. Without a request id the upstream call is still made, but its outcome produces no reply.
 */
#include <cv/gateway/proxy/forwarding.hpp>
#include <cv/gateway/proxy/server.hpp>
#include <cv/log/log.hpp>

#include <string>
#include <utility>

namespace cv::proxy {

using cv::json::Value;

namespace {

constexpr const char* kTarget = "system:proxy/request";

using Reply = cv::Result<std::optional<Value>>;

struct Owner {
  std::shared_ptr<ServerConnection> connection;
  // The item's name as its own server knows it, which can differ from what the client sent:
  // "b.search" from the client may stand for "search" on server b.
  std::string upstream_name;
};

// The registry lock is released before the connection table is consulted and long
// before the upstream call; the connection share keeps the session alive meanwhile.
cv::async::Task<std::expected<Owner, McpError>> owner_of(std::optional<ItemRoute> route, const char* kind,
                                                         const std::shared_ptr<Servers>& servers) {
  // -32600 means the registry gave no route for the item. The failure below, -32603, means the
  // item is known but its server is not in the connection table, as when connecting failed at load
  // while the record's discovered items stayed registered.
  if (!route) co_return std::unexpected(make_mcp_error(-32600, std::string("No server found for ") + kind));
  auto connection = co_await servers->get_server(route->server_id);
  if (!connection) co_return std::unexpected(make_mcp_error(-32603, "Server not found"));
  co_return Owner{std::move(connection), std::move(route->upstream_name)};
}

// The message is taken by value and its arguments moved out: a large call is not copied on its way.
cv::async::Task<Reply> handle_tools_call(Value message, std::optional<RequestId> id,
                                         std::shared_ptr<CapabilityRegistry> registry, std::shared_ptr<Servers> servers) {
  // Points into message instead of copying, so it is valid only as long as message is neither
  // moved nor reshaped.
  Value* params = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("params"); it != message.end()) params = &*it;
  }
  // With no params member, extract_params is bound to fail as well; it is called here only to
  // produce the same error the other handlers return.
  if (!params) {
    auto missing = extract_params(message);
    co_return std::unexpected(std::move(missing.error()));
  }
  auto name = extract_string_param(*params, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));

  const char* kind = "tool";
  // Named before the await: g++ 12 mishandles temporaries made inside a co_await operand.
  auto route = registry->find_tool(*name);
  auto owner = co_await owner_of(std::move(route), kind, servers);
  if (!owner) {
    auto failure = cv::mcp::Error::rpc(owner.error());
    cv::log::error(kTarget, "Failed to get server for tool {}: {}", *name, failure.display());
    co_return handle_service_error(failure, id);
  }
  // Only an object travels as arguments; "_meta" and every other member stay here.
  Value arguments = Value::object();
  // Missing or non-object arguments reach the server as an empty object, whereas prompts keep them
  // absent. The move empties the member inside message, which is not read again afterwards.
  if (auto it = params->find("arguments"); it != params->end() && it->is_object()) arguments = std::move(*it);

  cv::log::info(kTarget, "Calling tool: {}", *name);
  auto result = co_await owner->connection->call_tool(owner->upstream_name, std::move(arguments));
  // Awaited before the result is inspected, so a failed call waits here too before its answer is
  // built.
  co_await owner->connection->notifications_settled();
  if (!result) {
    cv::log::error(kTarget, "Failed to call tool {}: {}", *name, result.error().display());
    co_return handle_service_error(result.error(), id);
  }
  cv::log::info(kTarget, "Tool call successful: {}", *name);
  co_return create_proxy_response(Value(std::move(*result)), id);
}

// Borrowing the message works because forward_message keeps it in its own frame and awaits this
// task to the end.
cv::async::Task<Reply> handle_prompts_get(const Value& message, std::optional<RequestId> id,
                                          std::shared_ptr<CapabilityRegistry> registry, std::shared_ptr<Servers> servers) {
  auto params = extract_params(message);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto name = extract_string_param(*params, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));

  const char* kind = "prompt";
  auto route = registry->find_prompt(*name);
  auto owner = co_await owner_of(std::move(route), kind, servers);
  if (!owner) {
    auto failure = cv::mcp::Error::rpc(owner.error());
    cv::log::error(kTarget, "Failed to get server for prompt {}: {}", *name, failure.display());
    co_return handle_service_error(failure, id);
  }
  // Stays empty unless the client sent an object, so absent arguments remain distinct from an
  // empty object.
  std::optional<Value> arguments;
  if (auto it = params->find("arguments"); it != params->end() && it->is_object()) arguments = *it;

  auto result = co_await owner->connection->get_prompt(owner->upstream_name, std::move(arguments));
  co_await owner->connection->notifications_settled();
  if (!result) {
    cv::log::error(kTarget, "Failed to get prompt {}: {}", *name, result.error().display());
    co_return handle_service_error(result.error(), id);
  }
  cv::log::info(kTarget, "Prompt retrieved successfully: {}", *name);
  co_return create_proxy_response(Value(std::move(*result)), id);
}

cv::async::Task<Reply> handle_resources_read(const Value& message, std::optional<RequestId> id,
                                             std::shared_ptr<CapabilityRegistry> registry,
                                             std::shared_ptr<Servers> servers) {
  auto params = extract_params(message);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto uri = extract_string_param(*params, "uri");
  if (!uri) co_return std::unexpected(std::move(uri.error()));

  // Only listed resources route; a URI that merely fits a template of some server does not.
  std::optional<ItemRoute> route;
  // Resources are keyed by URI and get no server prefix, so the upstream name is the URI itself.
  if (auto owner_id = registry->find_resource_owner(*uri)) route = ItemRoute{std::move(*owner_id), *uri};
  const char* kind = "resource";
  auto owner = co_await owner_of(std::move(route), kind, servers);
  if (!owner) {
    auto failure = cv::mcp::Error::rpc(owner.error());
    cv::log::error(kTarget, "Failed to get server for resource {}: {}", *uri, failure.display());
    co_return handle_service_error(failure, id);
  }
  auto result = co_await owner->connection->read_resource(*uri);
  co_await owner->connection->notifications_settled();
  if (!result) {
    cv::log::error(kTarget, "Failed to read resource {}: {}", *uri, result.error().display());
    co_return handle_service_error(result.error(), id);
  }
  cv::log::info(kTarget, "Resource read successfully: {}", *uri);
  co_return create_proxy_response(Value(std::move(*result)), id);
}

}  // namespace

cv::async::Task<Reply> forward_message(Value message, std::shared_ptr<CapabilityRegistry> registry,
                                       std::shared_ptr<Servers> servers) {
  // A copy, because the tools/call branch moves message away. at() throws when the field is
  // missing; CorvallenProxy::handle_message checks for a string method before it calls this.
  const std::string method = message.at("method").get<std::string>();
  // The dispatch has already answered an unreadable id; here it is absent or valid.
  auto id = request_id(message);
  std::optional<RequestId> request = id ? std::move(*id) : std::nullopt;

  if (method == "tools/call") co_return co_await handle_tools_call(std::move(message), std::move(request), registry, servers);
  if (method == "prompts/get") co_return co_await handle_prompts_get(message, std::move(request), registry, servers);
  if (method == "resources/read") co_return co_await handle_resources_read(message, std::move(request), registry, servers);

  // A request must be answered, so an unknown method yields -32601. Without an id it is only
  // logged: a client's "notifications/cancelled" ends here and is not passed upstream.
  if (request) {
    auto failure = cv::mcp::Error::rpc(make_mcp_error(-32601, "Method " + method + " not found"));
    cv::log::error(kTarget, "Failed to forward message: {}", failure.display());
    co_return handle_service_error(failure, request);
  }
  cv::log::warn(kTarget, "Ignoring unsupported notification: {}", method);
  co_return std::optional<Value>{};
}

}  // namespace cv::proxy
