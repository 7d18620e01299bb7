#include <cv/async/detail/waiter.hpp>
#include <cv/async/mutex.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>

namespace cv::async {

struct Mutex::State {
  std::mutex lock;
  bool held = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters;

  // Hands the lock to the longest waiter, or frees it.
  void release() {
    std::unique_lock lk(lock);
    if (waiters.empty()) {
      held = false;
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    auto resume = next->finish({});
    lk.unlock();
    detail::run(resume);
  }
};

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

Mutex::Guard::~Guard() { unlock(); }

void Mutex::Guard::unlock() {
  if (auto s = std::move(state_)) s->release();
}

Mutex::Mutex(Executor) : Mutex() {}
Mutex::Mutex() : state_(std::make_shared<State>()) {}
Mutex::~Mutex() = default;

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lk(state_->lock);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

Task<Mutex::Guard> Mutex::lock() {
  auto state = state_;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lk(state->lock);
    if (!state->held) {
      state->held = true;
      co_return Guard(state);
    }
    waiter = std::make_shared<detail::Waiter>(state->lock);
    std::weak_ptr<State> weak = state;
    detail::Waiter* raw = waiter.get();
    waiter->unlink = [weak, raw] {
      if (auto s = weak.lock()) std::erase_if(s->waiters, [raw](const auto& w) { return w.get() == raw; });
    };
    state->waiters.push_back(waiter);
  }
  // If this coroutine is destroyed while parked (its io_context goes away), a lock already handed over must
  // pass on, and a pending wait must leave the queue.
  struct Claim {
    std::shared_ptr<State> state;
    std::shared_ptr<detail::Waiter> waiter;
    bool settled = false;
    ~Claim() {
      if (settled) return;
      bool owned = false;
      {
        std::lock_guard lk(state->lock);
        if (waiter->finished())
          owned = !waiter->result();
        else
          waiter->abandon();
      }
      if (owned) state->release();
    }
  } claim{state, waiter};
  auto ec = co_await detail::Waiter::park(waiter);
  claim.settled = true;
  // Success means the lock was handed over to us already.
  if (ec) throw boost::system::system_error(ec);
  co_return Guard(state);
}

}  // namespace cv::async
