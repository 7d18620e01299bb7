/*
 * Reads ids and parameters from incoming JSON-RPC messages and builds the replies. An empty
 * optional id marks a notification: results and service errors for it give no reply at all, while
 * create_error_response, which always builds one, writes a null id.
 */
#include <cv/gateway/proxy/messages.hpp>
#include <cv/log/log.hpp>

#include <limits>
#include <utility>

namespace cv::proxy {

using cv::json::Value;

Value request_id_to_json(const std::optional<RequestId>& id) {
  if (!id) return Value(nullptr);
  if (const auto* n = std::get_if<std::int64_t>(&*id)) return Value(*n);
  return Value(std::get<std::string>(*id));
}

// Gives three outcomes: a valid id, an empty optional when there is no id member, and an error for
// an id that is present but unusable, which includes an explicit null.
std::expected<std::optional<RequestId>, McpError> request_id(const Value& message) {
  if (!message.is_object()) return std::optional<RequestId>{};
  auto it = message.find("id");
  if (it == message.end()) return std::optional<RequestId>{};
  const Value& id = *it;
  const char* failure = nullptr;
  if (id.is_string()) return std::optional<RequestId>{id.get<std::string>()};
  // Unsigned values are left out here because they can exceed the signed range and need the check
  // below.
  if (id.is_number_integer() && !id.is_number_unsigned()) return std::optional<RequestId>{id.get<std::int64_t>()};
  if (id.is_number_unsigned()) {
    const auto u = id.get<std::uint64_t>();
    // 9223372036854775807 is the largest id that passes; 9223372036854775808 would turn negative
    // in the cast and is refused instead.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::optional<RequestId>{static_cast<std::int64_t>(u)};
    failure = "Number too large for i64";
  } else if (id.is_number_float()) {
    failure = "Expected an integer";
  } else {
    failure = "Expect number or string";
  }
  return std::unexpected(make_mcp_error(-32600, std::string("Invalid request id: ") + failure));
}

cv::Result<Value> extract_params(const Value& message) {
  if (message.is_object()) {
    auto it = message.find("params");
    if (it != message.end()) return *it;
  }
  return std::unexpected(cv::GatewayError::server("Params not found"));
}

// The key becomes part of the error, so a missing or non-string "uri" gives "uri not found".
cv::Result<std::string> extract_string_param(const Value& params, std::string_view key) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(cv::GatewayError::server(std::string(key) + " not found"));
}

cv::Result<std::optional<Value>> create_proxy_response(Value result, const std::optional<RequestId>& id) {
  if (!id) return std::optional<Value>{};
  Value reply = Value::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = request_id_to_json(id);
  reply["result"] = std::move(result);
  return std::optional<Value>{std::move(reply)};
}

cv::Result<Value> create_error_response(const McpError& error, const std::optional<RequestId>& id) {
  Value reply = Value::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = request_id_to_json(id);
  reply["error"] = error.to_json();
  return reply;
}

// Logs the failure in each case. An RPC error is passed to the client with its own contents, under
// the id of the request.
cv::Result<std::optional<Value>> handle_service_error(const cv::mcp::Error& failure, const std::optional<RequestId>& id) {
  cv::log::error("system:proxy/request", "Failed to forward message: {}", failure.display());
  if (!id) return std::optional<Value>{};
  if (const auto& rpc = failure.rpc_error()) {
    auto reply = create_error_response(*rpc, id);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::optional<Value>{std::move(*reply)};
  }
  // A failure that carries no RPC error becomes a failed Result with a fixed text; its details
  // appear only in the log.
  return std::unexpected(cv::GatewayError::server("Failed to forward message"));
}

}  // namespace cv::proxy
