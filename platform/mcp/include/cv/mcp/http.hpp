#pragma once
// The Streamable HTTP transport: each message is one POST to the server's URL, answered with JSON, an
// SSE stream or 202; the session id the server issues is echoed on every later request, with the
// negotiated MCP-Protocol-Version; the optional GET event stream carries what the server sends on its
// own; closing deletes the session. A 401 answer fails with Error::Kind::AuthorizationRequired carrying
// the WWW-Authenticate text; with an AuthProvider, a POST refused with 401 is sent once more when the
// provider renews its token. https uses the system's trusted roots with SNI and host-name checks;
// http is allowed, as local servers are often served that way.
#include <cv/async/task.hpp>
#include <cv/mcp/error.hpp>
#include <cv/mcp/transport.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace cv::mcp {

// Supplies the access token that an authorising client attaches to every request.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The token to send now ("Bearer <token>"), renewed first when needed; an error text otherwise.
  virtual async::Task<std::expected<std::string, std::string>> access_token() = 0;
  // The server answered 401 to `rejected`; true when a renewed token is worth one more try.
  virtual async::Task<bool> renew(std::string rejected) {
    (void)rejected;
    co_return false;
  }
};

struct HttpOptions {
  std::shared_ptr<AuthProvider> auth;  // none: no Authorization header
};

// A transport to `url` (http:// or https://). Nothing is sent before the first message; a URL that
// cannot be used fails here.
std::expected<std::unique_ptr<Transport>, Error> open_streamable_http(const std::string& url, HttpOptions options = {});

// For the program's end, while the runtime's loops still run. close_http_sessions() closes, each on its
// own loop, every transport whose server still holds a session open, which sends the server its DELETE.
// wait_http_sessions_deleted() waits until every session has been deleted (its DELETE answered or
// failed), at most until `deadline`; false when some were still open then.
void close_http_sessions();
bool wait_http_sessions_deleted(std::chrono::steady_clock::time_point deadline);

}  // namespace cv::mcp
