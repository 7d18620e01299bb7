// The client side of OAuth 2 as MCP uses it: metadata discovery (protected-resource metadata, then the
// authorization server's), dynamic client registration, the authorization-code grant with PKCE S256,
// state and issuer checks, the resource indicator, code exchange and refresh.
//
//   auto manager = co_await AuthorizationManager::create(server_url);        // fails on a bad URL
//   (*manager)->set_credential_store(store);                                 // else credentials live in memory
//   if (co_await (*manager)->initialize_from_store() == true)                // stored credentials?
//     token = co_await (*manager)->get_access_token();                       // refreshed when expiring
//   AuthorizationSession session(*manager);
//   co_await session.start({.redirect_uri = "http://127.0.0.1:PORT/cb"});    // discovers, registers
//   open(session.authorization_url());  ... the browser comes back to the redirect URI ...
//   co_await session.handle_callback(callback_url);                          // checks, exchanges, saves
//   auto authorized = session.take_manager();
//
// The manager is also the mcp::AuthProvider of an authorising Streamable HTTP transport: it attaches the
// current token and renews it through the store's refresh guard, so refreshes of one server run one at
// a time however many managers share the store's lock.
#pragma once
#include <cv/async/task.hpp>
#include <cv/mcp/http.hpp>
#include <cv/oauth/credentials.hpp>
#include <cv/oauth/error.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv::http {
class Client;
}

namespace cv::oauth {

template <class T = void>
using Result = std::expected<T, Error>;

// Held while a refresh runs; destroying it releases the refresh lock.
using RefreshGuard = std::shared_ptr<void>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual async::Task<Result<std::optional<Credentials>>> load() = 0;
  virtual async::Task<Result<>> save(Credentials credentials) = 0;
  virtual async::Task<Result<>> clear() = 0;
  virtual async::Task<RefreshGuard> acquire_refresh_guard() = 0;
};

// Keeps credentials in memory only; the manager's store until another is installed.
std::shared_ptr<CredentialStore> make_memory_store();

struct AuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> token_endpoint_auth_methods;  // empty: not advertised
  bool iss_parameter_supported = false;                  // authorization_response_iss_parameter_supported
};

struct Metadata {
  AuthServerMetadata server;
  std::string resource;             // the resource indicator sent with every request
  std::vector<std::string> scopes;  // from the challenge, else the resource's scopes_supported
};

struct AuthorizationRequest {
  std::string redirect_uri;
  std::vector<std::string> scopes{};  // empty: chosen from the metadata
  std::string client_name = "Corvallen";
  std::string application_type = "native";
  std::optional<std::string> challenge{};
};

struct ClientOptions {
  // Each request to a metadata, registration or token endpoint.
  std::chrono::milliseconds request_timeout{15'000};
};

class AuthorizationManager final : public mcp::AuthProvider, public std::enable_shared_from_this<AuthorizationManager> {
 public:
  // A manager for the MCP server at `base_url` (http or https), with a credential store in memory.
  static async::Task<Result<std::shared_ptr<AuthorizationManager>>> create(std::string base_url,
                                                                          ClientOptions options = {});
  ~AuthorizationManager() override;

  void set_credential_store(std::shared_ptr<CredentialStore> store);
  // The metadata, starting from the challenge's resource_metadata when it names one, else from the
  // well-known locations of the server URL.
  async::Task<Result<Metadata>> discover_metadata(std::optional<std::string> challenge);
  void set_metadata(Metadata metadata);
  // Loads stored credentials; true when there are some with a token.
  async::Task<Result<bool>> initialize_from_store();
  // The current access token, refreshed first when it has expired or is about to. AuthorizationRequired
  // when there is no usable token without a sign-in; RefreshTokenRejected when the server turns the
  // refresh token or the client down, and then the stored credentials are gone.
  async::Task<Result<std::string>> get_access_token();

  async::Task<std::expected<std::string, std::string>> access_token() override;
  // After the server refused `rejected`: refreshes it, unless another holder already has; true when a
  // new token is there to try.
  async::Task<bool> renew(std::string rejected) override;

  const std::string& base_url() const;

 private:
  friend class AuthorizationSession;
  struct State;
  explicit AuthorizationManager(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One browser sign-in: not started, started (authorization URL, PKCE verifier and state value held
// here), authorized.
class AuthorizationSession {
 public:
  explicit AuthorizationSession(std::shared_ptr<AuthorizationManager> manager);
  ~AuthorizationSession();
  AuthorizationSession(const AuthorizationSession&) = delete;
  AuthorizationSession& operator=(const AuthorizationSession&) = delete;

  // Resolves the metadata where the manager has none, registers a client, makes the PKCE pair and the
  // state value, and builds the authorization URL.
  async::Task<Result<>> start(AuthorizationRequest request);
  // Internal error unless started.
  Result<std::string> authorization_url() const;
  // The state value the callback must carry; nullopt unless started.
  std::optional<std::string> state_value() const;
  // The redirect URI with the callback's query: checks the state value and the issuer, exchanges the code
  // with the verifier, saves the credentials through the store.
  async::Task<Result<>> handle_callback(std::string callback_url);
  // The manager once authorized; null otherwise.
  std::shared_ptr<AuthorizationManager> take_manager();

 private:
  struct Pending;
  std::shared_ptr<AuthorizationManager> manager_;
  std::unique_ptr<Pending> pending_;
  bool authorized_ = false;
};

// PKCE S256: BASE64URL(SHA-256(verifier)) without padding.
std::string pkce_challenge(std::string_view verifier);

}  // namespace cv::oauth
