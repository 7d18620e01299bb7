#pragma once
// The gateway's handler of one upstream MCP connection: it presents the gateway's identity in the
// handshake and queues the server's notifications of six kinds in a bounded channel of 100, which the
// connection's forwarder drains. While the channel is full the connection's reader waits, answers included.
#include <cv/async/channel.hpp>
#include <cv/async/mutex.hpp>
#include <cv/async/task.hpp>
#include <cv/json/json.hpp>
#include <cv/mcp/session.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv::proxy {

struct CorvallenClientNotification {
  enum class Kind { ResourceUpdated, ResourceListChanged, ToolListChanged, PromptListChanged, Cancelled, Progress };
  Kind kind;
  // The notification's params as the server sent them; null for the three list-changed kinds.
  cv::json::Value params;

  // The MCP method of the kind, e.g. "notifications/progress".
  std::string_view method() const;
  // The kind of an MCP notification method; nullopt for every method the gateway does not relay.
  static std::optional<Kind> kind_of(std::string_view method);
};

// The items a handler has queued, in arrival order. Only one stream consumes a handler at a time: a second
// one waits (in next()) until the first has ended or been destroyed. Movable, not copyable.
class NotificationStream {
 public:
  struct Shared {
    explicit Shared(cv::async::Receiver<CorvallenClientNotification> r) : rx(std::move(r)) {}
    cv::async::Mutex lock;
    cv::async::Receiver<CorvallenClientNotification> rx;
  };

  NotificationStream() = default;  // an empty stream: next() ends at once
  explicit NotificationStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The next item; nullopt once every sender is gone and the queue is drained. Cancellable.
  cv::async::Task<std::optional<CorvallenClientNotification>> next();

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<cv::async::Mutex::Guard> guard_;  // held from the first next() on
};

class CorvallenClient final : public cv::mcp::ClientHandler {
 public:
  static constexpr std::size_t kChannelCapacity = 100;

  explicit CorvallenClient(cv::async::Executor executor);

  // {"capabilities":{},"clientInfo":{"name":"corvallen","version":"0.1.0"},"protocolVersion":"2025-11-25"}
  cv::json::Value initialize_params() const override;
  // Queues the six relayed kinds, waiting while the channel is full; ignores every other notification.
  cv::async::Task<void> on_notification(std::string method, cv::json::Value params) override;
  cv::async::Task<void> handle_notification(std::string method, cv::json::Value params) {
    return on_notification(std::move(method), std::move(params));
  }

  NotificationStream receive_notifications();

 private:
  cv::async::Sender<CorvallenClientNotification> sender_;
  std::shared_ptr<NotificationStream::Shared> receiver_;
};

}  // namespace cv::proxy
