#pragma once
// OAuth authorization of remote MCP servers, as the upstream connections see it: `authorize` yields the
// authorization manager that supplies (and renews) the access token of an authorising Streamable HTTP
// client, from stored credentials or after a browser sign-in through a loopback callback.
#include <cv/async/task.hpp>
#include <cv/gateway/oauth/callback.hpp>
#include <cv/oauth/client.hpp>
#include <cv/types/gateway_error.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv::db {
class CorvallenGatewayDB;
}

namespace cv::oauth {

// SHA-256 of the URL's bytes exactly as given, as 64 lower-case hex digits. Keys stored credentials and
// the per-URL sign-in locks.
std::string credential_key(std::string_view url);

// A listener on 127.0.0.1, on a port that the system chose; the port stays taken while it lives.
cv::Result<CallbackListener> bind_callback_listener(cv::async::Executor ex);

struct SignInOptions {
  // Told the authorization URL when a browser sign-in begins to wait for its callback. Whether the
  // browser opener found a browser is never known: where none opens, a user can follow the URL by hand.
  std::function<void(const std::string& authorization_url)> on_sign_in{};
  // How the callback's listener is bound; bind_callback_listener unless a test says otherwise.
  std::function<cv::Result<CallbackListener>(cv::async::Executor)> bind_listener{};
};

// Authorizes the gateway for `url`. `challenge` is the WWW-Authenticate text of the server's 401 answer,
// when it sent one. Holds the URL's flow lock throughout, so one sign-in runs at a time per URL. Stored
// credentials that yield a token are used without a callback listener; only a browser sign-in binds one.
// Fails with GatewayError::Auth naming the failed step, or GatewayError::Timeout when the browser sign-in
// does not complete within 120 seconds. A caller that abandons the call (cancels its task) stops the
// sign-in's callback server with it.
cv::async::Task<cv::Result<std::shared_ptr<AuthorizationManager>>> authorize(
    std::string url, std::optional<std::string> challenge, std::shared_ptr<cv::db::CorvallenGatewayDB> store,
    SignInOptions options = {});

// GatewayError::Auth "{context}: {the OAuth error's text}".
cv::GatewayError auth_error(std::string_view context, const Error& error);

// Starts "xdg-open" from the PATH with the URL as its only argument, without a shell and with none of our
// descriptors past stderr; stdout and stderr go to /dev/null. Returns once it has started; the child is reaped in the background. Only https URLs and
// loopback http URLs are opened.
cv::Result<void> open_browser(const std::string& url);

}  // namespace cv::oauth
