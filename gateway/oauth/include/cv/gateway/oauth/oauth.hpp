#pragma once
// OAuth authorization of remote MCP servers, as the upstream connections see it: the credential key of a
// server URL, and `authorize`, which yields the authorization manager that supplies access tokens to an
// authorising Streamable HTTP client.
#include <cv/async/task.hpp>
#include <cv/mcp/http.hpp>
#include <cv/types/gateway_error.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv::db {
class CorvallenGatewayDB;
}

namespace cv::oauth {

// Supplies (and renews) the access token of one server URL.
using AuthorizationManager = cv::mcp::AuthProvider;

// SHA-256 of the URL's bytes exactly as given, as 64 lower-case hex digits. Keys stored credentials and
// the per-URL sign-in locks.
std::string credential_key(std::string_view url);

// Authorizes the gateway for `url`. `challenge` is the WWW-Authenticate text of the server's 401 answer,
// when it sent one. Fails with GatewayError::Auth naming the failed step, or GatewayError::Timeout when the
// browser sign-in does not complete in time.
//
// The sign-in flow itself is not part of this build yet: every call fails with GatewayError::Auth, so a
// server that demands authorization fails to connect and is skipped.
cv::async::Task<cv::Result<std::shared_ptr<AuthorizationManager>>> authorize(
    std::string url, std::optional<std::string> challenge, std::shared_ptr<cv::db::CorvallenGatewayDB> store);

}  // namespace cv::oauth
