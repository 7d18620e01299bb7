#pragma once
// JSON-RPC 2.0 replies to a connector and the readers that take a request apart.
// Replies are plain `cv::json::Value` trees, whose objects keep their members in
// ascending byte order at every level; that is the order the connector sees.
#include <cv/json/json.hpp>
#include <cv/mcp/error.hpp>
#include <cv/types/gateway_error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace cv::proxy {

// A request id is written back in the JSON type it came in: a digit string stays a string.
using RequestId = std::variant<std::int64_t, std::string>;

// A JSON-RPC error object, as an upstream server sends it or as the proxy makes it.
using McpError = cv::mcp::RpcError;

inline McpError make_mcp_error(int code, std::string message) { return McpError{code, std::move(message), std::nullopt}; }

cv::json::Value request_id_to_json(const std::optional<RequestId>& id);

// No object or no "id": no id. A bad "id": the -32600 error object to answer with.
std::expected<std::optional<RequestId>, McpError> request_id(const cv::json::Value& message);

// The "params" member whatever its type; Server("Params not found") when absent.
cv::Result<cv::json::Value> extract_params(const cv::json::Value& message);

// A string member of params; Server("{key} not found") when params is no object,
// lacks the key, or holds something else there.
cv::Result<std::string> extract_string_param(const cv::json::Value& params, std::string_view key);

// Success reply {"id","jsonrpc","result"}; nothing for a request without id.
cv::Result<std::optional<cv::json::Value>> create_proxy_response(cv::json::Value result,
                                                                 const std::optional<RequestId>& id);

// Typed results (initialize, tool call, prompt, resource read) go through their JSON form.
template <class T>
  requires requires(const T& t) {
    { t.to_json() };
  }
cv::Result<std::optional<cv::json::Value>> create_proxy_response(const T& result, const std::optional<RequestId>& id) {
  if (!id) return std::optional<cv::json::Value>{};
  return create_proxy_response(cv::json::Value(result.to_json()), id);
}

// Error reply {"error","id","jsonrpc"}; "id" is null when there is none.
cv::Result<cv::json::Value> create_error_response(const McpError& error, const std::optional<RequestId>& id);

// Logs the failure, then: no id → nothing; an error object → its error reply;
// anything else → Server("Failed to forward message").
cv::Result<std::optional<cv::json::Value>> handle_service_error(const cv::mcp::Error& failure,
                                                                const std::optional<RequestId>& id);

}  // namespace cv::proxy
