/*
 * Obtains an authorization manager for a server URL, trying stored credentials before asking the
 * user. `authorize` runs the whole sequence under the URL's flow lock: create the manager, attach
 * the store, discover metadata if there was a challenge, try the stored token, and only then bind
 * a port, serve the callback and open the browser. The redirect's URL goes back into the session,
 * which yields the authorized manager. The other functions supply single steps of that path.
 */
#include <cv/gateway/oauth/oauth.hpp>

#include <cv/gateway/oauth/callback.hpp>
#include <cv/gateway/oauth/credential_store.hpp>
#include <cv/http/loopback_server.hpp>
#include <cv/log/log.hpp>
#include <cv/oauth/url.hpp>
#include <cv/util/digest.hpp>
#include <cv/util/spawn.hpp>

namespace cv::oauth {

namespace {

constexpr const char* kTarget = "system:oauth";

// Stops the callback server when the sign-in ends in any way, also when its caller abandons it while it
// waits: nothing keeps listening for a redirect that nobody waits for.
class ServerGuard {
 public:
  explicit ServerGuard(CallbackServer server) : server_(std::move(server)) {}
  // A destructor cannot await, so it only requests the stop. Paths that can wait use take() and
  // stop_callback_server instead.
  ~ServerGuard() {
    if (server_) server_->request_stop();
  }
  ServerGuard(const ServerGuard&) = delete;
  ServerGuard& operator=(const ServerGuard&) = delete;
  // Empties the guard, so its destructor then does nothing. A second call would throw, as the
  // optional holds no server.
  CallbackServer take() { return std::exchange(server_, std::nullopt).value(); }

 private:
  std::optional<CallbackServer> server_;
};

}  // namespace

// The URL is not normalized: a trailing slash gives another key, and so separate credentials and
// locks.
std::string credential_key(std::string_view url) { return cv::util::sha256_hex(url); }

cv::GatewayError auth_error(std::string_view context, const Error& error) {
  return cv::GatewayError::auth(std::string(context) + ": " + error.display());
}

cv::Result<void> open_browser(const std::string& url) {
  cv::log::info(kTarget, "Opening the system browser for OAuth authorization");
  auto refuse = [](std::string why) {
    return cv::Unexpected(cv::GatewayError::auth("Could not open the system browser for OAuth authorization: " + why));
  };
  // Checked before anything is started, because the authorization URL is built from what a remote
  // server announces and xdg-open would act on other schemes too.
  if (!is_allowed_endpoint(url)) return refuse("not an https URL or a loopback http URL");
  if (auto started = cv::util::spawn_detached({"xdg-open", url}, {.quiet = true}); !started)
    return refuse(started.error());
  return {};
}

cv::Result<CallbackListener> bind_callback_listener(cv::async::Executor ex) {
  // Port 0 lets the system choose a free port, which is read back from the socket below.
  auto bound = cv::http::LoopbackServer::bind(std::move(ex), "127.0.0.1", 0);
  if (!bound) return cv::Unexpected(cv::GatewayError::auth("Could not reserve an OAuth callback port: " + bound.error()));
  auto socket = std::make_shared<cv::http::LoopbackServer>(std::move(*bound));
  const auto port = socket->port();
  if (port == 0)
    return cv::Unexpected(cv::GatewayError::auth("Could not resolve the OAuth callback port: the listener has no local address"));
  return CallbackListener{std::move(socket), port};
}

cv::async::Task<cv::Result<std::shared_ptr<AuthorizationManager>>> authorize(
    std::string url, std::optional<std::string> challenge, std::shared_ptr<cv::db::CorvallenGatewayDB> store,
    SignInOptions options) {
  using Out = cv::Result<std::shared_ptr<AuthorizationManager>>;
  auto locks = oauth_locks(credential_key(url));
  // The guard lives in the coroutine frame, so every return and a cancelled call release it. A
  // second sign-in for the URL waits here and can then find the credentials that the first one
  // stored.
  auto flow = co_await locks->flow_lock.lock();

  auto base_url = url;
  auto created = co_await AuthorizationManager::create(std::move(base_url));
  if (!created) co_return Out(cv::Unexpected(auth_error("Could not initialize OAuth", created.error())));
  auto manager = std::move(*created);
  // Must precede initialize_from_store, which reads through this store. The URL is still intact
  // because create() was given a copy.
  manager->set_credential_store(std::make_shared<SqliteCredentialStore>(url, std::move(store), locks->refresh_lock));

  if (challenge) {
    auto challenge_text = challenge;
    auto metadata = co_await manager->discover_metadata(std::move(challenge_text));
    if (!metadata) co_return Out(cv::Unexpected(auth_error("Could not discover OAuth metadata", metadata.error())));
    manager->set_metadata(std::move(*metadata));
  }
  auto stored = co_await manager->initialize_from_store();
  if (!stored) co_return Out(cv::Unexpected(auth_error("Could not load OAuth credentials", stored.error())));
  if (*stored) {
    auto token = co_await manager->get_access_token();
    if (token) co_return Out(std::move(manager));
    const auto kind = token.error().kind;
    // Only these two kinds mean that the user has to sign in again. Another failure, such as an
    // unreachable token endpoint, is returned, so that a passing fault does not open a browser.
    if (kind != Error::Kind::AuthorizationRequired && kind != Error::Kind::RefreshTokenRejected)
      co_return Out(cv::Unexpected(auth_error("Could not refresh OAuth credentials", token.error())));
  }

  // Bound from here on, before the client registers with its port: the port in the redirect URI is ours
  // until the callback server has stopped. Stored credentials never need it: a refresh sends no redirect URI.
  auto bind = options.bind_listener ? options.bind_listener : bind_callback_listener;
  auto listener = bind(co_await cv::async::current_executor());
  if (!listener) co_return Out(cv::Unexpected(std::move(listener.error())));
  // The path has to match the one route that the callback server answers.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port) + "/oauth/callback";
  AuthorizationSession session(manager);
  AuthorizationRequest request{.redirect_uri = redirect_uri, .challenge = challenge};
  auto started = co_await session.start(std::move(request));
  if (!started) co_return Out(cv::Unexpected(auth_error("Could not start OAuth authorization", started.error())));
  auto authorization_url = session.authorization_url();
  if (!authorization_url)
    co_return Out(cv::Unexpected(auth_error("Could not create the OAuth authorization URL", authorization_url.error())));

  // The session's state value lets the server ignore requests that do not belong to this sign-in.
  auto callback = std::make_shared<CallbackState>(redirect_uri, session.state_value());
  auto server_state = callback;
  // Started before the browser opens, so that even an immediate redirect finds the server
  // accepting.
  auto server = co_await start_callback_server(std::move(*listener), std::move(server_state));
  if (!server) co_return Out(cv::Unexpected(std::move(server.error())));
  ServerGuard guard(std::move(*server));
  if (auto opened = open_browser(*authorization_url); !opened) {
    // Waits for the stop instead of leaving it to the guard, so the port is normally free again
    // when the error reaches the caller.
    auto handles = guard.take();
    co_await stop_callback_server(std::move(handles));
    co_return Out(cv::Unexpected(std::move(opened.error())));
  }
  // Runs inside this coroutine before the wait begins, so a slow callback delays the sign-in.
  if (options.on_sign_in) options.on_sign_in(*authorization_url);
  auto callback_url = co_await callback->wait();
  // The server is stopped before the result is looked at, so success, rejection and timeout all
  // release the port the same way.
  auto handles = guard.take();
  co_await stop_callback_server(std::move(handles));
  if (!callback_url) co_return Out(cv::Unexpected(std::move(callback_url.error())));

  auto done = co_await session.handle_callback(std::move(*callback_url));
  if (!done) co_return Out(cv::Unexpected(auth_error("OAuth authorization failed", done.error())));
  // A finished callback can still leave no manager to take; the null pointer is turned into an
  // error here, so a successful result holds a usable one.
  auto authorized = session.take_manager();
  if (!authorized) co_return Out(cv::Unexpected(cv::GatewayError::auth("OAuth authorization did not produce credentials.")));
  co_return Out(std::move(authorized));
}

}  // namespace cv::oauth
