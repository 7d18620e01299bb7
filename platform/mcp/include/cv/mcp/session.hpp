#pragma once
// A JSON-RPC client session over one transport: request ids and the correlation of answers, the
// handshake, server notifications handed to the owner's handler, default answers to requests from the
// server, and complete listings that follow nextCursor.
//
// One reader task takes the transport's messages in order. A notification is awaited in the handler
// before the next message is read, so a handler that waits (a full queue) holds the whole connection up,
// answers included: that is the back-pressure the owner asks for.
#include <cv/async/task.hpp>
#include <cv/json/json.hpp>
#include <cv/mcp/error.hpp>
#include <cv/mcp/protocol.hpp>
#include <cv/mcp/transport.hpp>

#include <expected>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv::mcp {


// What the owner of a session plugs in.

class ClientHandler {
 public:
  virtual ~ClientHandler() = default;
  // The "params" of the initialize request: protocolVersion, capabilities and clientInfo.
  virtual json::Value initialize_params() const = 0;
  // One server notification; awaited before the next incoming message is read. Must not throw.
  virtual async::Task<void> on_notification(std::string method, json::Value params) = 0;
};

class Session {
 public:
  struct State;  // shared with the reader task

  // Starts the reader on the calling coroutine's executor. The session owns the transport.
  static async::Task<std::shared_ptr<Session>> start(std::unique_ptr<Transport> transport,
                                                     std::shared_ptr<ClientHandler> handler);
  ~Session();  // closes the transport and ends the reader
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The handshake: initialize with the handler's params, check the version, then
  // notifications/initialized. The result is kept (initialize_result()).
  async::Task<std::expected<json::Value, Error>> initialize();

  // One request; the "result" object of the answer, or the error. Cancellable.
  async::Task<std::expected<json::Value, Error>> request(std::string method, json::Value params);
  async::Task<std::expected<void, Error>> notify(std::string method, json::Value params);

  // Every page of a list method, joined in order: `key` names the array member ("tools", ...).
  // A repeated cursor ends it with a protocol error rather than looping forever.
  async::Task<std::expected<std::vector<json::Value>, Error>> list_all(std::string method, std::string key);

  // The server's initialize result once the handshake succeeded.
  std::optional<json::Value> initialize_result() const;
  std::shared_ptr<ClientHandler> handler() const;
  // True once the transport has ended (the server went away or close() was called).
  bool is_closed() const;
  void close();

 private:
  explicit Session(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace cv::mcp
