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
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::proxy {

// Keeps a reply behind the notifications that its upstream sent before it. Replies and notifications
// reach the connector by different ways (the call's return; the handler's channel, the forwarder, the
// relay), so without this a reply can overtake them. Every queued notification takes a number on
// arrival and is settled once the relay has queued it for the connector, or it was dropped.
class DeliveryOrder {
 public:
  // Numbers the next arrival.
  std::uint64_t arrive();
  // Settles arrival `n`, and with it every earlier one: one upstream's notifications travel in order.
  void settle(std::uint64_t n);
  // Returns once every notification that arrived before the call is settled. Cancellable.
  cv::async::Task<void> settled();

 private:
  std::mutex lock_;
  std::uint64_t arrived_ = 0;
  std::uint64_t settled_ = 0;
  // Waiting replies: the arrival each waits for, and a channel whose end wakes it.
  std::vector<std::pair<std::uint64_t, cv::async::Sender<bool>>> waiting_;
};

// Settles its notification when it goes, wherever that is: relayed, or dropped on the way.
class DeliveryReceipt {
 public:
  DeliveryReceipt() = default;
  DeliveryReceipt(std::shared_ptr<DeliveryOrder> order, std::uint64_t number)
      : order_(std::move(order)), number_(number) {}
  DeliveryReceipt(DeliveryReceipt&& other) noexcept = default;
  DeliveryReceipt& operator=(DeliveryReceipt&& other) noexcept {
    if (this != &other) {
      settle();
      order_ = std::move(other.order_);
      number_ = other.number_;
    }
    return *this;
  }
  ~DeliveryReceipt() { settle(); }

 private:
  void settle() {
    if (auto order = std::exchange(order_, nullptr)) order->settle(number_);
  }
  std::shared_ptr<DeliveryOrder> order_;
  std::uint64_t number_ = 0;
};

struct CorvallenClientNotification {
  enum class Kind { ResourceUpdated, ResourceListChanged, ToolListChanged, PromptListChanged, Cancelled, Progress };
  Kind kind;
  // The notification's params as the server sent them; null for the three list-changed kinds.
  cv::json::Value params;
  DeliveryReceipt receipt;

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

  // The order of this upstream's queued notifications and their delivery.
  const std::shared_ptr<DeliveryOrder>& delivery() const { return delivery_; }

 private:
  std::shared_ptr<DeliveryOrder> delivery_ = std::make_shared<DeliveryOrder>();
  cv::async::Sender<CorvallenClientNotification> sender_;
  std::shared_ptr<NotificationStream::Shared> receiver_;
};

}  // namespace cv::proxy
