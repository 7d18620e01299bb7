#pragma once
// A message transport for one MCP client connection. The session writes with send() and reads with
// receive(); a transport delivers every message in the order the server produced it on each stream.
#include <cv/async/task.hpp>
#include <cv/json/json.hpp>
#include <cv/mcp/error.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cv::mcp {

// Server text that could not be read as a message: why, and the request it answers when the id
// could still be found in it, so that the call fails instead of waiting for good.
struct Unreadable {
  std::string fault;
  std::optional<std::int64_t> answer_to;
};
using Incoming = std::expected<json::Value, Unreadable>;

// One message of a server's text (a stdio line, an HTTP body, an event's data), read as the
// server's own JavaScript-minded peers would read it (json::parse_peer).
Incoming read_incoming(std::string_view text);

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one JSON-RPC message. Over HTTP this is the whole exchange of one POST: whatever the reply
  // carries has been queued for receive() when it returns, so the answer to a request is already on its
  // way to the reader.
  virtual async::Task<std::expected<void, Error>> send(json::Value message) = 0;

  // The next message from the server, or text of it that could not be read; nullopt once the
  // transport has ended.
  virtual async::Task<std::optional<Incoming>> receive() = 0;

  // Called once the handshake has settled the protocol version, before notifications/initialized is sent.
  virtual void set_protocol_version(std::string version) { (void)version; }
  // Called after notifications/initialized went out (the HTTP transport opens its event stream here).
  virtual void on_initialized() {}

  // Ends the transport: receive() returns nullopt, sends fail, the peer is released (a child process is
  // ended, an HTTP session deleted). Idempotent; also done by the destructor.
  virtual void close() = 0;
};

// How long the upstream servers get to end at the program's end before they are killed.
inline constexpr std::chrono::seconds kUpstreamEndLimit{2};

// At the program's end, from outside the runtime's threads while its loops still run: every remote
// session still open is sent its DELETE and every upstream process group still running is ended, all by
// `deadline` (close_http_sessions, ChildProcess::end_pending).
void end_upstreams(std::chrono::steady_clock::time_point deadline);

}  // namespace cv::mcp
