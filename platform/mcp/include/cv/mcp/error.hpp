#pragma once
// Errors of the MCP client. An upstream JSON-RPC error is kept as the server wrote it (RpcError); every
// other failure says what broke. Errors can wrap a cause, so an initialization failure still shows the
// transport's authorization demand underneath.
#include <cv/json/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace cv::mcp {

// A JSON-RPC error object: {"code", "message", "data"?}.
struct RpcError {
  int code = 0;
  std::string message;
  std::optional<json::Value> data;

  json::Value to_json() const;
  // Reads an "error" member; nullopt when it is not an object with an integer code and a string message.
  static std::optional<RpcError> from_json(const json::Value& v);
  bool operator==(const RpcError&) const = default;
};

class Error {
 public:
  enum class Kind {
    Rpc,                    // the server answered with a JSON-RPC error
    Transport,              // writing, reading, connecting or an HTTP status that is not an MCP answer
    Closed,                 // the connection ended before the answer came
    Protocol,               // an answer of the wrong shape, an unsupported protocol version, a cursor loop
    AuthorizationRequired,  // HTTP 401; carries the WWW-Authenticate text
    Initialize,             // the handshake failed; the cause says why
    Timeout,                // an answer did not come within the caller's limit
  };

  static Error rpc(RpcError e);
  static Error transport(std::string message);
  static Error closed(std::string message = "Connection closed");
  static Error protocol(std::string message);
  static Error authorization_required(std::string www_authenticate);
  static Error initialize(Error cause);
  static Error timeout(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Set for Kind::Rpc.
  const std::optional<RpcError>& rpc_error() const { return rpc_; }
  // The challenge text of an AuthorizationRequired error.
  const std::string& www_authenticate() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The first error of this kind in the chain (this error, then its causes), or null.
  const Error* find(Kind kind) const;

  // One line for logs and for the gateway's error texts; causes are appended after ": ".
  std::string display() const;

 private:
  Error(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  std::optional<RpcError> rpc_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace cv::mcp
