// Bounded multi-producer, single-consumer channels.
//
// Sender<T> is copyable (a copy is another producer); when the last Sender is gone the receiver drains
// what is buffered and then sees the end (nullopt). Receiver<T> is move-only; once it is closed or gone,
// send() answers false and waiting senders are released with false. Senders waiting for space are served
// in FIFO order. Waits are cancellable (system_error(operation_aborted)).
#pragma once

#include <cv/async/detail/waiter.hpp>
#include <cv/async/task.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace cv::async {

namespace detail {

template <class T>
struct SendWaiter : Waiter {
  SendWaiter(std::mutex& m, T v) : Waiter(m), value(std::move(v)) {}
  std::optional<T> value;  // taken by the receiver when a slot frees
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  std::mutex lock;
  const std::size_t capacity;
  std::deque<T> buffer;
  std::size_t senders = 1;
  bool receiver_open = true;  // false once the receiver is closed or destroyed
  std::deque<std::shared_ptr<SendWaiter<T>>> send_waiters;
  std::shared_ptr<Waiter> receive_waiter;

  // Under lock: release every waiting sender with `false`.
  std::deque<std::move_only_function<void()>> fail_senders() {
    std::deque<std::move_only_function<void()>> out;
    for (auto& w : send_waiters) out.push_back(w->finish(boost::asio::error::broken_pipe));
    send_waiters.clear();
    return out;
  }
  // Under lock: wake the receiver if it is parked.
  std::move_only_function<void()> wake_receiver() {
    if (!receive_waiter) return {};
    auto w = std::move(receive_waiter);
    receive_waiter.reset();
    return w->finish({});
  }
};

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace detail

template <class T>
struct ChannelPair;
template <class T>
ChannelPair<T> make_channel(Executor, std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lk(state_->lock);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full; true once the value is queued, false when the receiver is closed or
  // gone (the value is dropped).
  Task<bool> send(T value) {
    auto state = state_;
    if (!state) co_return false;
    std::shared_ptr<detail::SendWaiter<T>> waiter;
    {
      std::unique_lock lk(state->lock);
      if (!state->receiver_open) co_return false;
      if (state->buffer.size() < state->capacity && state->send_waiters.empty()) {
        state->buffer.push_back(std::move(value));
        auto wake = state->wake_receiver();
        lk.unlock();
        detail::run(wake);
        co_return true;
      }
      waiter = std::make_shared<detail::SendWaiter<T>>(state->lock, std::move(value));
      std::weak_ptr<detail::ChannelState<T>> weak = state;
      detail::SendWaiter<T>* raw = waiter.get();
      waiter->unlink = [weak, raw] {
        if (auto s = weak.lock())
          std::erase_if(s->send_waiters, [raw](const auto& w) { return w.get() == raw; });
      };
      state->send_waiters.push_back(waiter);
    }
    // Converted before the await: g++ 12 mishandles the temporary shared_ptr a conversion makes there.
    std::shared_ptr<detail::Waiter> parked = waiter;
    auto ec = co_await detail::Waiter::park(parked);
    if (ec == boost::asio::error::operation_aborted) detail::throw_aborted();
    co_return !ec;
  }

  // Queues without waiting; false when full or when the receiver is closed or gone.
  bool try_send(T value) {
    if (!state_) return false;
    std::unique_lock lk(state_->lock);
    if (!state_->receiver_open || state_->buffer.size() >= state_->capacity || !state_->send_waiters.empty())
      return false;
    state_->buffer.push_back(std::move(value));
    auto wake = state_->wake_receiver();
    lk.unlock();
    detail::run(wake);
    return true;
  }

  // True once the receiver is closed or gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->lock);
    return !state_->receiver_open;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend ChannelPair<U> make_channel(Executor, std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::unique_lock lk(state_->lock);
    std::move_only_function<void()> wake;
    if (--state_->senders == 0) wake = state_->wake_receiver();
    lk.unlock();
    detail::run(wake);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; nullopt once every sender is gone (after draining) or after close() has drained.
  // One receive at a time.
  Task<std::optional<T>> receive() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::unique_lock lk(state->lock);
        if (auto v = take_locked(*state, lk)) co_return v;
        if (state->senders == 0 || !state->receiver_open) co_return std::nullopt;
        waiter = std::make_shared<detail::Waiter>(state->lock);
        std::weak_ptr<detail::ChannelState<T>> weak = state;
        detail::Waiter* raw = waiter.get();
        waiter->unlink = [weak, raw] {
          if (auto s = weak.lock(); s && s->receive_waiter.get() == raw) s->receive_waiter.reset();
        };
        state->receive_waiter = waiter;
      }
      auto ec = co_await detail::Waiter::park(waiter);
      if (ec == boost::asio::error::operation_aborted) detail::throw_aborted();
    }
  }

  // A buffered value if there is one, without waiting.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lk(state_->lock);
    return take_locked(*state_, lk);
  }

  // Refuses further sends and releases waiting senders with false; buffered values can still be received.
  // Called by the destructor (which also drops the buffer).
  void close() {
    if (!state_) return;
    std::unique_lock lk(state_->lock);
    state_->receiver_open = false;
    auto wakes = state_->fail_senders();
    lk.unlock();
    for (auto& w : wakes) detail::run(w);
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend ChannelPair<U> make_channel(Executor, std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    close();
    std::deque<T> dropped;
    {
      std::lock_guard lk(state_->lock);
      dropped.swap(state_->buffer);
    }
    state_.reset();
  }

  // Under lock (released on a successful take before resuming a sender).
  static std::optional<T> take_locked(detail::ChannelState<T>& s, std::unique_lock<std::mutex>& lk) {
    if (s.buffer.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.buffer.front()));
    s.buffer.pop_front();
    std::move_only_function<void()> wake;
    if (!s.send_waiters.empty()) {
      auto w = std::move(s.send_waiters.front());
      s.send_waiters.pop_front();
      s.buffer.push_back(std::move(*w->value));
      w->value.reset();
      wake = w->finish({});
    }
    lk.unlock();
    detail::run(wake);
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct ChannelPair {
  Sender<T> tx;
  Receiver<T> rx;
};

// A channel holding up to `capacity` values (a capacity of 0 is taken as 1). The executor is accepted for
// symmetry; waiters resume on their own executors.
template <class T>
ChannelPair<T> make_channel(Executor, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return ChannelPair<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace cv::async
