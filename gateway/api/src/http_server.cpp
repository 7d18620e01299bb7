/*
 * Runs the local HTTP server: it answers the health and status requests and turns accepted /ws
 * requests into WebSocket connections. run_local_server() binds the port, registers the stop
 * action and gives each accepted socket to serve_connection(). That loop reads a request, lets
 * route() choose the response, adds the CORS headers and writes it. On an upgrade the socket
 * leaves the HTTP loop for good and belongs to the gateway proxy's session until that ends. The
 * connections share one GatewayProxy.
 */
#include "http_server.hpp"

#include "peer_owner.hpp"
#include "websocket.hpp"

#include <cv/http/loopback_server.hpp>
#include <cv/json/json.hpp>
#include <cv/log/log.hpp>
#include <cv/url/url.hpp>
#include <cv/util/text.hpp>
#include <cv/version.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

namespace cv::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "system:rest_server";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// An idle keep-alive connection, or a request that trickles in, is dropped after this.
constexpr std::chrono::seconds kHttpIdle{30};
constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, OPTIONS, PUT, PATCH, DELETE";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  // Only the header value is lowered, so callers must pass the token in lower case. "keep-alive,
  // Upgrade" becomes the items "keep-alive" and "upgrade" once blanks are trimmed, and the second
  // one matches.
  const std::string v = cv::util::ascii_lower(value);
  std::size_t pos = 0;
  // With "<=" an empty last item is still looked at; after the last item pos is size + 1, which
  // ends the loop.
  while (pos <= v.size()) {
    auto end = v.find(',', pos);
    if (end == std::string::npos) end = v.size();
    std::string_view item(v.data() + pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == token) return true;
    pos = end + 1;
  }
  return false;
}

// Checks the handshake fields that RFC 6455 asks of a client. A missing field reads as an empty
// string and so fails its test; version 11 stands for HTTP/1.1.
bool is_websocket_upgrade(const Request& req) {
  return req.method() == http::verb::get && req.version() >= 11 && has_token(req[http::field::connection], "upgrade") &&
         has_token(req[http::field::upgrade], "websocket") && !req[http::field::sec_websocket_key].empty() &&
         req[http::field::sec_websocket_version] == "13";
}

// Computes the Sec-WebSocket-Accept value: the client's key and the protocol's fixed GUID are
// joined, hashed with SHA-1 and encoded as Base64. The client compares it with its own result, so
// the key must go in exactly as received.
std::string accept_key(std::string_view key) {
  const std::string src = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(src.data()), src.size(), digest);
  // 20 digest bytes encode to 28 characters. EVP_EncodeBlock also writes a closing NUL, which
  // falls on the string's own terminator.
  std::string out(28, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
  return out;
}

// Address bytes are copied in network order, 4 for IPv4 and 16 for IPv6, while the port stays in
// host order as Asio returns it.
Endpoint to_endpoint(const tcp::endpoint& e) {
  Endpoint out;
  const auto a = e.address();
  if (a.is_v4()) {
    out.family = AF_INET;
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(out.addr.data(), bytes.data(), 4);
  } else {
    out.family = AF_INET6;
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(out.addr.data(), bytes.data(), 16);
  }
  out.port = e.port();
  return out;
}

// Only processes of the gateway's own OS user may use the connector endpoint: any local user can
// reach the loopback port, and the endpoint hands out the user's servers, files and tokens.
bool peer_is_same_user(tcp::socket& socket) {
  boost::system::error_code e1, e2;
  const auto local = socket.local_endpoint(e1);
  const auto remote = socket.remote_endpoint(e2);
  // Without both ends of the connection the owner cannot be looked up, so the peer is refused.
  // Each failure in this function ends in a refusal.
  if (e1 || e2) return false;
  auto owner = loopback_peer_owner(to_endpoint(local), to_endpoint(remote));
  if (!owner) {
    log::warn(kTarget, "Refusing WebSocket connection: cannot tell who owns the peer socket ({})", owner.error());
    return false;
  }
  // Compares with the effective uid, the one the gateway's own access rights follow.
  if (*owner != ::geteuid()) {
    log::warn(kTarget, "Refusing WebSocket connection from another user (uid {})", *owner);
    return false;
  }
  return true;
}

Response make_response(const Request& req, http::status status) {
  Response res{status, req.version()};
  // Follows the client's wish to keep the connection open; serve_connection() reads this setting
  // back after writing to decide whether to loop.
  res.keep_alive(req.keep_alive());
  return res;
}

Response json_response(const Request& req, std::string body) {
  Response res = make_response(req, http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

Response text_response(const Request& req, http::status status, std::string_view text) {
  Response res = make_response(req, status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  return res;
}

// The CORS layer: every origin is allowed and reflected (never "*"), no credentials, nothing exposed,
// no max-age; requests without Origin pass unchanged.
void add_cors(const Request& req, Response& res) {
  const auto origin = req[http::field::origin];
  if (origin.empty()) return;
  res.set(http::field::access_control_allow_origin, origin);
  // The allowed origin differs from caller to caller, so a cache must not give one origin's
  // response to another.
  res.set(http::field::vary, "Origin");
}

// An OPTIONS request that lacks either header is no preflight; it goes through the normal routes
// and ends as 404.
bool is_preflight(const Request& req) {
  return req.method() == http::verb::options && !req[http::field::origin].empty() &&
         !req[http::field::access_control_request_method].empty();
}

Response preflight(const Request& req) {
  const auto method = req[http::field::access_control_request_method];
  bool allowed = false;
  // The comparison is case-sensitive, as HTTP methods are, so "get" is refused.
  for (std::string_view m : {"GET", "HEAD", "POST", "OPTIONS", "PUT", "PATCH", "DELETE"}) allowed |= method == m;
  if (!allowed) return text_response(req, http::status::forbidden, "CORS request refused");
  Response res = make_response(req, http::status::no_content);
  res.set(http::field::access_control_allow_methods, kAllowedMethods);
  if (auto headers = req[http::field::access_control_request_headers]; !headers.empty()) {
    // The requested header names are returned unchanged, so any header a page asks for is
    // permitted.
    res.set(http::field::access_control_allow_headers, headers);
  }
  return res;
}

// The outcome of routing one request. The query is filled only when upgrade is true, and then goes
// to the WebSocket session.
struct Routed {
  Response response;
  bool upgrade = false;
  std::map<std::string, std::string> query;
};

Routed answer(Response r) { return Routed{std::move(r), false, {}}; }

// Picks the response without writing it; the socket is used only to find the peer's owner. Paths
// must match exactly, and a wrong method gives 404, not 405: POST /health is "Not Found".
Routed route(const Request& req, tcp::socket& socket) {
  const std::string_view target = req.target();
  const auto qmark = target.find('?');
  // Without a question mark the count is npos, which takes the whole target. "/ws?a=1" splits into
  // "/ws" and "a=1".
  const std::string_view path = target.substr(0, qmark);
  const std::string_view query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
  const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;

  // Comes before the path checks, so a preflight is answered the same way for every path, known or
  // not.
  if (is_preflight(req)) return answer(preflight(req));
  if (path == "/health" && get_or_head) return answer(json_response(req, health_body()));
  if (path == "/status" && get_or_head) return answer(json_response(req, status_body()));
  if (path == "/ws" && req.method() == http::verb::get) {
    if (!is_websocket_upgrade(req)) return answer(text_response(req, http::status::bad_request, "Bad Request"));
    // Browsers send Origin with every WebSocket request; connectors never do.
    if (req.find(http::field::origin) != req.end()) return answer(text_response(req, http::status::forbidden, "Forbidden"));
    auto params = parse_query(query);
    if (!params) return answer(text_response(req, http::status::unprocessable_entity, "Unprocessable Entity"));
    // Last of the checks, so the owner lookup runs only for a well-formed upgrade without Origin.
    if (!peer_is_same_user(socket)) return answer(text_response(req, http::status::forbidden, "Forbidden"));
    Response res = make_response(req, http::status::switching_protocols);
    res.set(http::field::upgrade, "websocket");
    // Replaces whatever Connection value make_response() set, since the handshake requires
    // "Upgrade" here.
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::sec_websocket_accept, accept_key(req[http::field::sec_websocket_key]));
    return {std::move(res), true, std::move(*params)};
  }
  return answer(text_response(req, http::status::not_found, "Not Found"));
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<GatewayProxy> gateway_proxy) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in bytes of the next request, which the
  // following round then needs.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles one message only, so each round builds a new one and sets its limits
    // again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    // Restarts the clock for each round; the same deadline covers the read and the write of the
    // response.
    stream.expires_after(kHttpIdle);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
    (void)n;
    // A closed connection, a time-out, a malformed request and one over the 16 KiB header or 1 MiB
    // body limit all end here, without a response.
    if (ec) break;
    Request req = parser.release();
    Routed routed = route(req, stream.socket());
    add_cors(req, routed.response);
    if (routed.upgrade) {
      auto [wec, wn] = co_await http::async_write(stream, routed.response, kAwait);
      if (wec) break;
      // The 30-second limit is meant for HTTP; a connector connection may stay quiet for much
      // longer.
      stream.expires_never();
      const auto early = buffer.data();
      // A client may send its first frames right behind the upgrade request. Those bytes have
      // already left the socket, so they are copied out and passed on, or the session would miss
      // them.
      std::string leftover(static_cast<const char*>(early.data()), early.size());
      auto ws_socket = std::make_shared<ws::Connection>(stream.release_socket(), std::move(leftover));
      co_await gateway_proxy->handle_ws_connection(ws_socket, std::move(routed.query));
      ws_socket->close();
      // Returns directly, because the stream gave its socket away and the shutdown below has
      // nothing left to close.
      co_return;
    }
    if (req.method() == http::verb::head) {
      // HEAD reports the length that GET would send, so the size is taken before the body is
      // cleared.
      const auto size = routed.response.body().size();
      routed.response.body().clear();
      routed.response.content_length(size);
    } else {
      routed.response.prepare_payload();
    }
    auto [wec, wn] = co_await http::async_write(stream, routed.response, kAwait);
    // Another request is read only if the write succeeded and the response allows keep-alive.
    if (wec || !routed.response.keep_alive()) break;
  }
  // Ends the sending side first, so the client sees a regular end of stream; an error is ignored
  // because the connection is finished anyway.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace

std::string health_body() {
  json::Ordered body = {{"success", true}, {"message", "Corvallen is running :)"}, {"data", nullptr}};
  return json::dump(body);
}

std::string status_body() {
  json::Ordered data = {{"description", ""}, {"name", "cv_gateway"}, {"version", std::string(cv::kGatewayVersion)}};
  json::Ordered body = {{"success", true}, {"message", "Server status"}, {"data", data}};
  return json::dump(body);
}

// Returns nullopt when the strict parser rejects the text, which route() answers with 422. For
// "a=1&a=2" the map holds a = "1", as emplace does not overwrite.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query) {
  auto pairs = cv::url::strict_form_pairs(query);
  if (!pairs) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& [name, value] : *pairs) out.emplace(std::move(name), std::move(value));  // the first value of a name wins
  return out;
}

cv::async::Task<std::expected<void, std::string>> run_local_server(std::shared_ptr<GatewayProxy> gateway_proxy,
                                                                   SocketAddr addr,
                                                                   std::shared_ptr<ServerControl> control) {
  auto ex = co_await asio::this_coro::executor;
  auto launch_failure = [](std::string reason) { return std::unexpected("Failed to launch Beast: " + reason); };

  log::info(kTarget, "REST API server starting on {}", addr.to_string());
  auto server = cv::http::LoopbackServer::bind(ex, addr.ip, addr.port);
  if (!server) co_return launch_failure(std::move(server.error()));

  if (control) {
    // Registered before on_listening is called, so that callback may already call stop(). The
    // lambda holds its own copy of the server handle.
    control->set_stop_action([server = *server] { server.stop(); });
    // Reports the port from the listener, not the one asked for: with port 0 the two differ.
    if (control->on_listening) control->on_listening(SocketAddr{addr.ip, server->port()});
  }
  // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
  cv::http::LoopbackServer::Handler handler = [gateway_proxy](tcp::socket socket) {
    return serve_connection(std::move(socket), gateway_proxy);
  };
  // Suspends here for as long as the server runs.
  auto served = co_await server->run(std::move(handler));
  // Clears the action so the control no longer holds the server handle, and a later stop() finds
  // nothing to run.
  if (control) control->set_stop_action({});
  if (!served) co_return launch_failure(std::move(served.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace cv::api
