// oauth_probe URL: an MCP client on our OAuth client, for the authorization conformance suite. It
// connects over Streamable HTTP; on an authorization demand it signs in with a headless "browser" that
// follows the authorization server's redirects back to the redirect URI, then connects again with the
// token and lists the tools. Exit status 0 when the authorised connection works.
#include <cv/async/runtime.hpp>
#include <cv/http/client.hpp>
#include <cv/mcp/http.hpp>
#include <cv/mcp/session.hpp>
#include <cv/oauth/client.hpp>
#include <cv/oauth/url.hpp>

#include <cstdio>
#include <string>

namespace {

using cv::async::Task;

class Handler final : public cv::mcp::ClientHandler {
 public:
  cv::json::Value initialize_params() const override {
    return {{"protocolVersion", cv::mcp::kProtocolVersion},
            {"capabilities", cv::json::Value::object()},
            {"clientInfo", {{"name", "corvallen-oauth-probe"}, {"version", "0.1.0"}}}};
  }
  Task<void> on_notification(std::string, cv::json::Value) override { co_return; }
};

constexpr const char* kRedirect = "http://127.0.0.1:1/oauth/callback";

// Follows redirects from the authorization URL until one points at the redirect URI.
Task<std::optional<std::string>> browse(std::string url) {
  auto ex = co_await cv::async::current_executor();
  cv::http::Client client(ex);
  for (int hop = 0; hop < 10; ++hop) {
    if (url.rfind(kRedirect, 0) == 0) co_return url;
    if (!cv::oauth::is_allowed_endpoint(url)) co_return std::nullopt;
    cv::http::Request req{.method = "GET", .url = url};
    auto res = co_await client.fetch(std::move(req));
    if (!res) co_return std::nullopt;
    auto location = res->headers.get("Location");
    if (res->status < 300 || res->status > 399 || !location) co_return std::nullopt;
    url = *location;
  }
  co_return std::nullopt;
}

// The handshake and a listing; the error text, or nothing on success.
Task<std::optional<cv::mcp::Error>> connect(const std::string& url, std::shared_ptr<cv::mcp::AuthProvider> auth) {
  cv::mcp::HttpOptions options;
  options.auth = std::move(auth);
  auto transport = cv::mcp::open_streamable_http(url, std::move(options));
  if (!transport) co_return transport.error();
  auto session = co_await cv::mcp::Session::start(std::move(*transport), std::make_shared<Handler>());
  auto init = co_await session->initialize();
  if (!init) co_return init.error();
  std::string method = "tools/list", key = "tools";
  auto tools = co_await session->list_all(std::move(method), std::move(key));
  session->close();
  if (!tools) co_return tools.error();
  co_return std::nullopt;
}

// g++ 12, optimising, inlines the frame's deallocation (Asio's recycling allocator, ending in free) into
// this coroutine's start but not its allocation, and then takes Asio's class-specific operator new for the
// global one: a false -Wmismatched-new-delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<int> run(std::string url) {
  std::shared_ptr<cv::mcp::AuthProvider> none;
  auto plain = co_await connect(url, std::move(none));
  if (!plain) co_return 0;
  const auto* demand = plain->find(cv::mcp::Error::Kind::AuthorizationRequired);
  if (!demand) {
    std::fprintf(stderr, "oauth_probe: %s\n", plain->display().c_str());
    co_return 1;
  }
  auto fail = [](const cv::oauth::Error& e) {
    std::fprintf(stderr, "oauth_probe: %s\n", e.display().c_str());
    return 1;
  };
  auto manager = co_await cv::oauth::AuthorizationManager::create(url);
  if (!manager) co_return fail(manager.error());
  cv::oauth::AuthorizationSession session(*manager);
  cv::oauth::AuthorizationRequest request{.redirect_uri = kRedirect, .challenge = demand->www_authenticate()};
  if (auto started = co_await session.start(std::move(request)); !started) co_return fail(started.error());
  auto authorization_url = session.authorization_url().value();
  auto callback = co_await browse(std::move(authorization_url));
  if (!callback) {
    std::fprintf(stderr, "oauth_probe: the authorization server did not redirect back\n");
    co_return 1;
  }
  if (auto done = co_await session.handle_callback(std::move(*callback)); !done) co_return fail(done.error());
  std::shared_ptr<cv::mcp::AuthProvider> provider = session.take_manager();
  auto authorised = co_await connect(url, std::move(provider));
  if (authorised) {
    std::fprintf(stderr, "oauth_probe: %s\n", authorised->display().c_str());
    co_return 1;
  }
  co_return 0;
}
#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: oauth_probe URL\n");
    return 2;
  }
  cv::async::Runtime rt(2);
  return rt.block_on(run(argv[argc - 1]));
}
