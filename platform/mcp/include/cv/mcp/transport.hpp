#pragma once
// A message transport for one MCP client connection. The session writes with send() and reads with
// receive(); a transport delivers every message in the order the server produced it on each stream.
#include <cv/async/task.hpp>
#include <cv/json/json.hpp>
#include <cv/mcp/error.hpp>

#include <expected>
#include <optional>
#include <string>

namespace cv::mcp {

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one JSON-RPC message. Over HTTP this is the whole exchange of one POST: whatever the reply
  // carries has been queued for receive() when it returns, so the answer to a request is already on its
  // way to the reader.
  virtual async::Task<std::expected<void, Error>> send(json::Value message) = 0;

  // The next message from the server; nullopt once the transport has ended.
  virtual async::Task<std::optional<json::Value>> receive() = 0;

  // Called once the handshake has settled the protocol version, before notifications/initialized is sent.
  virtual void set_protocol_version(std::string version) { (void)version; }
  // Called after notifications/initialized went out (the HTTP transport opens its event stream here).
  virtual void on_initialized() {}

  // Ends the transport: receive() returns nullopt, sends fail, the peer is released (a child process is
  // ended, an HTTP session deleted). Idempotent; also done by the destructor.
  virtual void close() = 0;
};

}  // namespace cv::mcp
