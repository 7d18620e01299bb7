// HTTP/1.1 client over TCP and TLS, one connection per request.
//
//   cv::http::Client client(executor);
//   cv::http::Request req{.method = "POST", .url = "https://host/mcp", .body = json_text};
//   req.headers.set("Content-Type", "application/json");
//   auto res = co_await client.send(std::move(req));        // returns once the status and headers are read
//   if (!res) ... res.error().message ...
//   (*res)->status(); (*res)->headers().get("Mcp-Session-Id");
//   for (;;) {                                               // body as it arrives (chunked or not)
//     auto chunk = co_await (*res)->read_some();
//     if (!chunk) { ... chunk.error() ...; break; }
//     if (!*chunk) break;                                    //   nullopt: end of body
//     feed(**chunk);
//   }
//   auto all = co_await (*res)->read_all(1 << 20);          // or the whole body, capped
//
// TLS: the system trust store (set_default_verify_paths, which honours SSL_CERT_FILE / SSL_CERT_DIR), SNI,
// and host-name (or IP address) verification; a failed check reports OpenSSL's text, e.g.
// "certificate verify failed". Redirects are not followed (a 3xx comes back as it is).
//
// Cancellation: a cancelled send() or read_some() (Asio cancellation slot of the awaiting task) ends with
// Error::Kind::Cancelled and the connection is closed; destroying the Response closes the connection.
// (The cancelled task's own next co_await then throws operation_aborted, as usual with Asio.)
// A Response is used by one task at a time. Nothing throws: every failure is an Error value.
// g++ 12: build a Request in a local before co_await client.send(std::move(req)) (see cv/async/task.hpp).
#pragma once

#include <cv/async/task.hpp>
#include <cv/http/headers.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace cv::http {

struct Error {
  enum class Kind {
    InvalidRequest,  // bad URL, unsupported scheme, CR/LF in a header, ...
    Resolve,         // host name lookup failed
    Connect,         // refused, unreachable, connect time limit
    Tls,             // handshake or certificate verification failed
    Io,              // the connection failed while sending or receiving
    Protocol,        // malformed response, or the body ended early
    TooLarge,        // headers, chunk framing or read_all() limit exceeded
    Cancelled,
  };
  Kind kind;
  std::string message;  // human-readable, includes the system's or OpenSSL's text
};

struct Request {
  std::string method = "GET";
  std::string url{};  // absolute http:// or https:// URL; the fragment is not sent
  Headers headers{};  // Host, Content-Length and Connection are set by the client
  std::string body{};
};

struct Options {
  // Covers name lookup, TCP connect and the TLS handshake.
  std::chrono::milliseconds connect_timeout{30'000};
  // Sent unless the request has its own User-Agent.
  std::string user_agent = "corvallen/0.1.0";
  std::uint32_t max_header_bytes = 64 * 1024;
};

class Response {
 public:
  class Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  ~Response();  // closes the connection
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  const std::string& reason() const;
  const Headers& headers() const;

  // The next piece of the body as it arrives; nullopt at the end of the body. An early end of the
  // connection is an Error (Protocol).
  cv::async::Task<std::expected<std::optional<std::string>, Error>> read_some();
  // The rest of the body; Error TooLarge when it exceeds `limit` bytes.
  cv::async::Task<std::expected<std::string, Error>> read_all(std::size_t limit = 16 * 1024 * 1024);
  // Closes the connection now; further reads fail with Cancelled.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// A whole response, for small exchanges (metadata, tokens).
struct BufferedResponse {
  int status = 0;
  Headers headers;
  std::string body{};
};

class Client {
 public:
  explicit Client(cv::async::Executor executor, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, sends the request and reads the status line and headers. Safe to call from several tasks
  // at once.
  cv::async::Task<std::expected<std::unique_ptr<Response>, Error>> send(Request request);
  // send() then read_all(limit).
  cv::async::Task<std::expected<BufferedResponse, Error>> fetch(Request request,
                                                                std::size_t limit = 16 * 1024 * 1024);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cv::http
