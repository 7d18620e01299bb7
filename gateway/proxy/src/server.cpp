/*
 * Holds the gateway's link to one upstream MCP server: it opens a child process or a Streamable
 * HTTP session, runs the MCP handshake and then forwards calls, prompts and reads. connect() picks
 * the transport from the record, and each path ends in adopt(), which stores the session, the
 * handler and the capabilities together once the handshake has succeeded. Until then client_ is
 * null and requests are answered with an error. Answers to calls are checked for shape but passed
 * on as JSON, while listings become typed items. Servers maps ids to shared connections behind an
 * async lock.
 */
#include <cv/gateway/proxy/server.hpp>

#include <cv/async/runtime.hpp>
#include <cv/async/timeout.hpp>
#include <cv/log/log.hpp>
#include <cv/mcp/http.hpp>
#include <cv/mcp/stdio.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace cv::proxy {

namespace {

// Log targets: setting up a connection and listing resources use this one; calls, prompts, reads
// and the other listings use the one below.
constexpr const char* kServer = "system:server";
constexpr const char* kMcp = "mcp:server";

using cv::GatewayError;
using cv::json::Value;
using cv::mcp::Error;
using cv::mcp::Session;

// -32603 is JSON-RPC's internal error. Built as an RPC error, it reaches the caller in the same
// form as an error the server itself sent.
cv::mcp::Error not_connected() { return Error::rpc(cv::mcp::RpcError{-32603, "Client is not connected", std::nullopt}); }

// An answer of the wrong kind is a failed request, not a result to pass on.
std::expected<Value, Error> read_result(std::expected<Value, Error> r, const char* method,
                                        std::expected<void, std::string> (*check)(const Value&)) {
  // Errors pass through unchanged, so a JSON-RPC error of the server keeps its code, message and
  // data.
  if (!r) return r;
  // The check only judges: what goes back is the value as received, including members the check
  // knows nothing about.
  if (auto checked = check(*r); !checked)
    return std::unexpected(Error::protocol(std::string("invalid ") + method + " result: " + checked.error()));
  return r;
}

}  // namespace

// What a successful handshake yields, moved into the connection as one by adopt().
struct ServerConnection::Handshake {
  // Null unless the options ask for notifications to be discarded.
  std::unique_ptr<cv::async::TaskSet> discarding;
  cv::async::Executor executor;
  std::shared_ptr<Session> session;
  std::shared_ptr<CorvallenClient> handler;
  cv::mcp::ServerCapabilities capabilities;
};

// Runs the MCP handshake over a fresh transport with a fresh handler, within the limit. On any failure the
// session is closed here, which ends the child or the HTTP session.
namespace {

using Handshake = ServerConnection::Handshake;

// `options` is held by reference across suspensions, so it must outlive the task. The callers here
// pass their own options_ and await the task at once.
cv::async::Task<std::expected<Handshake, Error>> handshake(std::unique_ptr<cv::mcp::Transport> transport,
                                                           const ConnectOptions& options) {
  auto limit = options.handshake_limit;
  // The handler, the draining task and, through adopt(), the connection all work with this one
  // executor.
  auto ex = cv::async::loop_of(co_await boost::asio::this_coro::executor);
  auto handler = std::make_shared<CorvallenClient>(ex);
  std::unique_ptr<cv::async::TaskSet> discarding;
  if (options.discard_notifications) {
    // Drains the handler's channel so that no number of notifications can stall this connection's answers,
    // the handshake's included. Holds the channel, not the connection, and ends with the connection.
    discarding = std::make_unique<cv::async::TaskSet>(ex);
    // The stream is a parameter, not a capture: it lives in the coroutine's frame, while the
    // lambda object is gone at the end of this statement.
    discarding->spawn([](NotificationStream stream) -> cv::async::Task<void> {
      while (co_await stream.next()) {
      }
    }(handler->receive_notifications()));
  }
  // Converted before the await: g++ 12 mishandles the temporary an implicit conversion makes there.
  std::shared_ptr<cv::mcp::ClientHandler> as_handler = handler;
  // `as_handler` is given away, but `handler` shares the same object and stays here, since the
  // connection later takes its notification stream and delivery order from it.
  auto session = co_await Session::start(std::move(transport), std::move(as_handler));
  auto initializing = session->initialize();
  auto result = co_await cv::async::with_timeout(std::move(initializing), limit);
  // Two layers: the outer one is empty when the time ran out, the inner one, tested below, is the
  // server's answer. The limit counts milliseconds, so 1500 reads "1.5 s" in the message.
  if (!result) {
    session->close();
    co_return std::unexpected(Error::initialize(
        Error::timeout(fmt::format("no answer to initialize within {:g} s", static_cast<double>(limit.count()) / 1000))));
  }
  // Handed back as it came, because connect_http() searches this error for a demand for
  // authorization.
  if (!*result) {
    session->close();
    co_return std::unexpected(std::move(result->error()));
  }
  // Capabilities that cannot be read fail the handshake, since discover() relies on them to choose
  // which lists to request.
  auto caps = cv::mcp::ServerCapabilities::from_json((**result)["capabilities"]);
  if (!caps) {
    session->close();
    co_return std::unexpected(Error::initialize(Error::protocol("invalid server capabilities: " + caps.error())));
  }
  // From here on closing the session is up to the owner of the result; after adopt() that is the
  // connection's destructor.
  co_return Handshake{std::move(discarding), ex, std::move(session), std::move(handler), std::move(*caps)};
}

// Fetches one kind of item and converts each entry, all or nothing: a single unreadable entry
// among fifty fails the listing, so a short list is never taken for the full one. `client` is a
// reference to the connection's own pointer, so the connection must stay alive until the task
// ends.
template <class Item>
cv::async::Task<cv::Result<std::vector<Item>>> list_items(const std::shared_ptr<Session>& client, std::string method,
                                                         std::string key, const char* what, const char* log_target) {
  if (!client) co_return std::unexpected(GatewayError::server("Client is not connected"));
  auto listed = co_await client->list_all(std::move(method), std::move(key));
  // Shared by both failures below, for instance "Failed to retrieve tools: " followed by the
  // cause.
  std::string failure = std::string("Failed to retrieve ") + what + ": ";
  if (!listed) co_return std::unexpected(GatewayError::server(failure + listed.error().display()));
  std::vector<Item> items;
  items.reserve(listed->size());
  for (const auto& v : *listed) {
    auto item = Item::from_json(v);
    if (!item) co_return std::unexpected(GatewayError::server(failure + "invalid item in the answer: " + item.error()));
    items.push_back(std::move(*item));
  }
  cv::log::info(log_target, "Retrieved {} successfully", what);
  co_return items;
}

// A coroutine of its own, not the lambda that calls it: its arguments live in its frame.
cv::async::Task<cv::Result<std::shared_ptr<cv::mcp::AuthProvider>>> oauth_provider(
    std::string url, std::optional<std::string> challenge, std::shared_ptr<cv::db::CorvallenGatewayDB> store,
    cv::oauth::SignInOptions sign_in) {
  auto manager = co_await cv::oauth::authorize(std::move(url), std::move(challenge), std::move(store), std::move(sign_in));
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  // Turns the pointer into the AuthProvider that the HTTP transport's options take.
  co_return std::move(*manager);
}

}  // namespace

ServerConnection::ServerConnection(cv::ServerRecord record, std::shared_ptr<cv::db::CorvallenGatewayDB> store,
                                   ConnectOptions options)
    : record_(std::move(record)), store_(std::move(store)), options_(std::move(options)) {
  // An authorize function given in the options wins; otherwise the OAuth sign-in is used.
  // `sign_in` is copied into the lambda, which therefore holds no pointer to this connection.
  if (!options_.authorize)
    options_.authorize = [sign_in = options_.sign_in](std::string url, std::optional<std::string> challenge,
                                                      std::shared_ptr<cv::db::CorvallenGatewayDB> store) {
      return oauth_provider(std::move(url), std::move(challenge), std::move(store), sign_in);
    };
}

// Reached only after a handshake has succeeded, so a failed connect() leaves the members as they
// were.
void ServerConnection::adopt(Handshake done) {
  tasks_ = std::move(done.discarding);
  executor_ = std::move(done.executor);
  client_ = std::move(done.session);
  handler_ = std::move(done.handler);
  capabilities_ = std::move(done.capabilities);
}

ServerConnection::~ServerConnection() {
  // The draining task is dropped before the session is closed. client_ is null here if no
  // handshake ever succeeded.
  tasks_.reset();
  if (client_) client_->close();
}

// The names are compared exactly, so "HTTP" would be refused as a configuration error.
cv::async::Task<cv::Result<void>> ServerConnection::connect() {
  if (record_.transport == "stdio") co_return co_await connect_stdio();
  if (record_.transport == "http") co_return co_await connect_http();
  co_return std::unexpected(GatewayError::configuration("Unsupported transport type: " + record_.transport));
}

cv::async::Task<cv::Result<void>> ServerConnection::connect_stdio() {
  if (!record_.command) co_return std::unexpected(GatewayError::configuration("Command not defined in server configuration"));
  // Arguments built first: g++ 12 mishandles temporaries inside a co_await expression.
  std::string command = *record_.command;
  // Command and environment are copies, so moving them into the spawn leaves record_ whole. A
  // record without an environment gives an empty map.
  cv::EnvMap env = record_.env.value_or(cv::EnvMap{});
  auto transport = co_await cv::mcp::spawn_stdio(std::move(command), std::move(env));
  if (!transport) co_return std::unexpected(GatewayError::server("Failed to create child process: " + transport.error()));
  auto done = co_await handshake(std::move(*transport), options_);
  if (!done) co_return std::unexpected(GatewayError::server("Failed to initialize client: " + done.error().display()));
  adopt(std::move(*done));
  co_return cv::Result<void>{};
}

// The first attempt carries no credentials. OAuth is tried only when the handshake's error holds a
// demand for authorization; other failures end the attempt.
cv::async::Task<cv::Result<void>> ServerConnection::connect_http() {
  if (!record_.url) co_return std::unexpected(GatewayError::configuration("URL not defined in server configuration"));
  cv::log::info(kServer, "Connecting over Streamable HTTP");
  auto transport = cv::mcp::open_streamable_http(*record_.url);
  if (!transport)
    co_return std::unexpected(GatewayError::connection("Failed to connect over Streamable HTTP: " + transport.error().display()));
  auto done = co_await handshake(std::move(*transport), options_);
  if (!done) {
    // `done` stays in this frame during the OAuth attempt, which keeps the error reference passed
    // along valid.
    if (done.error().find(Error::Kind::AuthorizationRequired)) co_return co_await connect_http_with_oauth(done.error());
    co_return std::unexpected(GatewayError::connection("Failed to connect over Streamable HTTP: " + done.error().display()));
  }
  cv::log::info(kServer, "Connected to Streamable HTTP server");
  adopt(std::move(*done));
  co_return cv::Result<void>{};
}

// Expects record_.url to be set, which connect_http() has checked before coming here.
cv::async::Task<cv::Result<void>> ServerConnection::connect_http_with_oauth(const Error& failure) {
  cv::log::info(kServer, "Server requires OAuth authorization");
  // May be empty when the server demanded authorization without saying more; the sign-in is
  // started all the same.
  auto challenge = server::authorization_challenge(failure);
  cv::log::info(kServer, "Setting up OAuth authentication");
  auto manager = co_await options_.authorize(*record_.url, std::move(challenge), store_);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  cv::mcp::HttpOptions http;
  http.auth = std::move(*manager);
  // The first transport was moved into the handshake that failed, so the second attempt needs a
  // new one, now with the provider attached.
  auto transport = cv::mcp::open_streamable_http(*record_.url, std::move(http));
  if (!transport)
    co_return std::unexpected(
        GatewayError::server("Failed to initialize authenticated MCP client: " + transport.error().display()));
  // The one authorised attempt: a second authorization demand is an ordinary failure.
  auto done = co_await handshake(std::move(*transport), options_);
  if (!done)
    co_return std::unexpected(GatewayError::server("Failed to initialize authenticated MCP client: " + done.error().display()));
  adopt(std::move(*done));
  co_return cv::Result<void>{};
}

// Returns the MCP error rather than a GatewayError, so the caller can tell a JSON-RPC error of the
// server from an exchange that broke down.
cv::async::Task<std::expected<Value, Error>> ServerConnection::call_tool(std::string name, Value arguments) {
  if (!client_) co_return std::unexpected(not_connected());
  Value params{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  std::string method = "tools/call";
  auto answer = co_await client_->request(std::move(method), std::move(params));
  auto r = read_result(std::move(answer), "tools/call", &cv::mcp::check_call_tool_result);
  // A result with isError set to true counts as a success here, because its shape is right and it
  // is passed on.
  if (r)
    cv::log::info(kMcp, "Called tool successfully");
  else
    cv::log::error(kMcp, "Failed to call tool: {}", r.error().display());
  co_return r;
}

cv::async::Task<std::expected<Value, Error>> ServerConnection::get_prompt(std::string name, std::optional<Value> arguments) {
  if (!client_) co_return std::unexpected(not_connected());
  Value params{{"name", std::move(name)}};
  // Without arguments the member is left out altogether rather than sent as null or an empty
  // object.
  if (arguments) params["arguments"] = std::move(*arguments);
  std::string method = "prompts/get";
  auto answer = co_await client_->request(std::move(method), std::move(params));
  auto r = read_result(std::move(answer), "prompts/get", &cv::mcp::check_get_prompt_result);
  if (r)
    cv::log::info(kMcp, "Retrieved prompt successfully");
  else
    cv::log::error(kMcp, "Failed to retrieve prompt: {}", r.error().display());
  co_return r;
}

cv::async::Task<std::expected<Value, Error>> ServerConnection::read_resource(std::string uri) {
  if (!client_) co_return std::unexpected(not_connected());
  Value params{{"uri", std::move(uri)}};
  std::string method = "resources/read";
  auto answer = co_await client_->request(std::move(method), std::move(params));
  auto r = read_result(std::move(answer), "resources/read", &cv::mcp::check_read_resource_result);
  if (r)
    cv::log::info(kMcp, "Read resource successfully");
  else
    cv::log::error(kMcp, "Failed to read resource: {}", r.error().display());
  co_return r;
}

// The strings are the method, the member of the answer that holds the items, and the word used in
// messages. They differ most for templates, where the member is "resourceTemplates".
cv::async::Task<cv::Result<std::vector<cv::mcp::Tool>>> ServerConnection::list_tools() {
  return list_items<cv::mcp::Tool>(client_, "tools/list", "tools", "tools", kMcp);
}
cv::async::Task<cv::Result<std::vector<cv::mcp::Prompt>>> ServerConnection::list_prompts() {
  return list_items<cv::mcp::Prompt>(client_, "prompts/list", "prompts", "prompts", kMcp);
}
cv::async::Task<cv::Result<std::vector<cv::mcp::Resource>>> ServerConnection::list_resources() {
  return list_items<cv::mcp::Resource>(client_, "resources/list", "resources", "resources", kServer);
}
cv::async::Task<cv::Result<std::vector<cv::mcp::ResourceTemplate>>> ServerConnection::list_resource_templates() {
  return list_items<cv::mcp::ResourceTemplate>(client_, "resources/templates/list", "resourceTemplates",
                                               "resource templates", kMcp);
}

// Asks only for the kinds the server declared in its handshake, one after the other; an undeclared
// kind stays empty instead of failing. The first listing that fails fails the whole discovery.
cv::async::Task<cv::Result<cv::DiscoveredOnServer>> ServerConnection::discover() {
  if (!client_) co_return std::unexpected(GatewayError::server("Client is not connected"));
  cv::DiscoveredOnServer found;
  found.capabilities = capabilities_;
  if (found.capabilities.has_tools()) {
    auto tools = co_await list_tools();
    if (!tools) co_return std::unexpected(std::move(tools.error()));
    found.tools = std::move(*tools);
  }
  if (found.capabilities.has_prompts()) {
    auto prompts = co_await list_prompts();
    if (!prompts) co_return std::unexpected(std::move(prompts.error()));
    found.prompts = std::move(*prompts);
  }
  // Templates have no capability of their own and come under resources, so both listings must
  // succeed here.
  if (found.capabilities.has_resources()) {
    auto resources = co_await list_resources();
    if (!resources) co_return std::unexpected(std::move(resources.error()));
    auto templates = co_await list_resource_templates();
    if (!templates) co_return std::unexpected(std::move(templates.error()));
    found.resources = std::move(*resources);
    found.resource_templates = std::move(*templates);
  }
  co_return found;
}

// Without a handler, before a handshake has succeeded, the caller gets a default-made stream.
NotificationStream ServerConnection::receive_notifications() {
  return handler_ ? handler_->receive_notifications() : NotificationStream();
}

cv::async::Task<void> ServerConnection::notifications_settled() {
  if (!handler_) co_return;
  // Taken before the wait, so nothing of handler_ is read after the suspension.
  auto order = handler_->delivery();
  co_await order->settled();
}

cv::async::Task<void> Servers::add_server(std::shared_ptr<ServerConnection> connection) {
  // Read before `connection` is moved into the map. The pointer must not be null.
  std::string key = connection->id();
  std::shared_ptr<ServerConnection> replaced;
  {
    auto guard = co_await lock_.lock();
    // An unknown id creates an empty slot, which leaves `replaced` null; a known one hands over
    // its old connection, whose destructor may close a session.
    auto& slot = map_[key];
    replaced = std::move(slot);
    slot = std::move(connection);
  }
  // `replaced` goes here, outside the lock.
}

// The caller gets a share of its own, so a connection replaced meanwhile stays usable for it. Null
// means the id is unknown.
cv::async::Task<std::shared_ptr<ServerConnection>> Servers::get_server(std::string id) {
  auto guard = co_await lock_.lock();
  auto it = map_.find(id);
  co_return it == map_.end() ? nullptr : it->second;
}

namespace server {
// Empty both when the error holds no demand for authorization and when the demand came with no
// header text. The text itself is returned unparsed.
std::optional<std::string> authorization_challenge(const Error& error) {
  const Error* demand = error.find(Error::Kind::AuthorizationRequired);
  if (!demand || demand->www_authenticate().empty()) return std::nullopt;
  return demand->www_authenticate();
}
}  // namespace server

}  // namespace cv::proxy
