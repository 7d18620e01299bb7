#pragma once
// The local HTTP server: "/health", "/status", the connector WebSocket "/ws", and the CORS layer.
#include <cv/async/task.hpp>
#include <cv/gateway/api/gateway.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv::api {

// Binds `addr` and serves until `control` stops the server. Errors: "Failed to launch Beast: {}".
cv::async::Task<std::expected<void, std::string>> run_local_server(std::shared_ptr<GatewayProxy> gateway_proxy,
                                                                   SocketAddr addr,
                                                                   std::shared_ptr<ServerControl> control);

// The query string read as form fields: '+' is a blank, %XX a byte, the first value of a name wins.
// Nothing when an escape is malformed or a decoded text is not UTF-8.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query);

// The exact bodies of "/health" and "/status".
std::string health_body();
std::string status_body();

}  // namespace cv::api
