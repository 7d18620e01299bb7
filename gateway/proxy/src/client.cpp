/*
 * Sorts a server's notifications into kinds, queues them on a bounded channel and tracks how far
 * their delivery has come. Each recognised notification takes an arrival number before it is
 * queued, and a stream takes it out at the other end. A caller that must not overtake them waits
 * in settled() until settle() reaches the last number given out.
 */
#include <cv/gateway/proxy/client.hpp>

namespace cv::proxy {

using Kind = CorvallenClientNotification::Kind;

std::string_view CorvallenClientNotification::method() const {
  switch (kind) {
    case Kind::ResourceUpdated: return "notifications/resources/updated";
    case Kind::ResourceListChanged: return "notifications/resources/list_changed";
    case Kind::ToolListChanged: return "notifications/tools/list_changed";
    case Kind::PromptListChanged: return "notifications/prompts/list_changed";
    case Kind::Cancelled: return "notifications/cancelled";
    case Kind::Progress: return "notifications/progress";
  }
  return {};
}

// Searches by method(), so each spelling stands in one place; a kind left out of this list would
// be dropped on arrival.
std::optional<Kind> CorvallenClientNotification::kind_of(std::string_view method) {
  for (auto k : {Kind::ResourceUpdated, Kind::ResourceListChanged, Kind::ToolListChanged, Kind::PromptListChanged,
                 Kind::Cancelled, Kind::Progress})
    if (CorvallenClientNotification{k, {}, {}}.method() == method) return k;
  return std::nullopt;
}

// The first call takes the shared lock and keeps it between calls, so a second stream waits until
// this one ends or lets go.
cv::async::Task<std::optional<CorvallenClientNotification>> NotificationStream::next() {
  if (!shared_) co_return std::nullopt;
  if (!guard_) {
    auto guard = co_await shared_->lock.lock();
    guard_.emplace(std::move(guard));
  }
  auto item = co_await shared_->rx.receive();
  if (!item) {
    // Ended: let a later stream of the same handler see the end too.
    guard_.reset();
    // Released after the guard, which holds a lock living inside this shared state.
    shared_.reset();
  }
  co_return item;
}

std::uint64_t DeliveryOrder::arrive() {
  std::lock_guard guard(lock_);
  return ++arrived_;
}

// The mark is cumulative: with waiters at 3 and 6, settle(5) wakes the first and keeps the second,
// and a later settle(4) changes nothing.
void DeliveryOrder::settle(std::uint64_t n) {
  std::vector<cv::async::Sender<bool>> wake;  // released outside the lock
  {
    std::lock_guard guard(lock_);
    if (n <= settled_) return;
    settled_ = n;
    std::erase_if(waiting_, [&](auto& w) {
      if (w.first > settled_) return false;
      wake.push_back(std::move(w.second));
      return true;
    });
  }
}

cv::async::Task<void> DeliveryOrder::settled() {
  cv::async::Receiver<bool> woken;
  {
    std::lock_guard guard(lock_);
    // Checked under the same lock that enrols the waiter, so no settle() can slip in between and
    // leave it asleep.
    if (settled_ >= arrived_) co_return;
    // Nothing ever sends on it: the release of the sending end is the wake-up.
    auto [tx, rx] = cv::async::make_channel<bool>(cv::async::Executor{}, 1);
    // Waits for the count as it stands now; later arrivals do not prolong the wait.
    waiting_.emplace_back(arrived_, std::move(tx));
    woken = std::move(rx);
  }
  (void)co_await woken.receive();
}

CorvallenClient::CorvallenClient(cv::async::Executor executor) {
  auto [tx, rx] = cv::async::make_channel<CorvallenClientNotification>(executor, kChannelCapacity);
  sender_ = std::move(tx);
  receiver_ = std::make_shared<NotificationStream::Shared>(std::move(rx));
}

cv::json::Value CorvallenClient::initialize_params() const {
  return cv::json::Value{{"protocolVersion", cv::mcp::kProtocolVersion},
                         {"capabilities", cv::json::Value::object()},
                         {"clientInfo", {{"name", "corvallen"}, {"version", "0.1.0"}}}};
}

cv::async::Task<void> CorvallenClient::on_notification(std::string method, cv::json::Value params) {
  auto kind = CorvallenClientNotification::kind_of(method);
  // Leaves before arrive(), so a dropped notification takes no number for settled() to wait on.
  if (!kind) co_return;
  bool carries_params = *kind == Kind::ResourceUpdated || *kind == Kind::Cancelled || *kind == Kind::Progress;
  // The handler keeps the receiving end for as long as it lives, so this only waits, never fails.
  // Built before the await: g++ 12 destroys a braced temporary inside co_await twice.
  CorvallenClientNotification item{*kind, carries_params ? std::move(params) : cv::json::Value(),
                                   DeliveryReceipt(delivery_, delivery_->arrive())};
  co_await sender_.send(std::move(item));
}

// Streams share one receiving end: an item goes to one of them, not to each.
NotificationStream CorvallenClient::receive_notifications() { return NotificationStream(receiver_); }

}  // namespace cv::proxy
