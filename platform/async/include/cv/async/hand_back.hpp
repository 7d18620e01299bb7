// Handing a result from a thread of its own (an SQL thread, a timer thread) back to a coroutine's loop.
//
// Posting to the caller's executor from that thread is not enough: Asio's post touches the executor (and a
// strand's state) after the handler is queued, and the thread's executor copy is destroyed later still, while
// the loop may already have run the handler, finished and destroyed its io_context. So the loop side owns
// everything of its context: the handler and the executor stay parked in a gate of that context, and the
// other thread only asks the gate to post them. The gate posts and drops the executor under its lock, and the
// context's shut-down closes the gate (taking that lock) before any of its services go: no thread is inside the
// context while it is torn down. What is still parked then is destroyed by the shut-down, on the loop's side.
#pragma once

#include <cv/async/task.hpp>

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace cv::async {

namespace detail {

struct Parked {
  virtual ~Parked() = default;
  Executor executor;  // tracked: a bare io_context's run() waits for the result
};

// Test-only: lets a test hold a thread inside a hand-back, right after its post, and see a context start
// its shut-down.
struct HandBackProbe {
  virtual ~HandBackProbe() = default;
  virtual void posted() {}
  virtual void closing() {}
};
extern std::atomic<HandBackProbe*> hand_back_probe;

class Gate {
 public:
  using Handle = std::list<std::unique_ptr<Parked>>::iterator;

  // The gate of `ex`'s execution context. Call it on a thread where that context is surely alive.
  static std::shared_ptr<Gate> of(const Executor& ex);

  // Parks `p`; nullopt (and `p` is destroyed here) when the context has shut down already.
  std::optional<Handle> park(std::unique_ptr<Parked> p);

  // From any thread, once per handle: `post(parked)` queues the handler; the parked executor goes before
  // the lock is released. Nothing happens when the context has shut down.
  template <class Post>
  void release(Handle h, Post&& post) {
    std::lock_guard lk(lock_);
    if (!open_) return;
    auto p = std::move(*h);
    parked_.erase(h);
    std::forward<Post>(post)(*p);
    if (auto* probe = hand_back_probe.load(std::memory_order_acquire)) probe->posted();
    p.reset();
  }

  // The context is shutting down: nothing more is posted, and what is parked is destroyed.
  void close();

 private:
  std::mutex lock_;
  bool open_ = true;
  std::list<std::unique_ptr<Parked>> parked_;
};

template <class Handler>
struct ParkedFor : Parked {
  explicit ParkedFor(Handler&& h) : handler(std::move(h)) {}
  Handler handler;
};

}  // namespace detail

// One result for a handler that must run on `ex`. Made on the caller's thread, completed (once) from any
// thread. Dropped without a result, it destroys the handler on the caller's executor.
template <class Handler>
class HandBack {
 public:
  HandBack(const Executor& ex, Handler handler) : gate_(detail::Gate::of(ex)) {
    auto p = std::make_unique<detail::ParkedFor<Handler>>(std::move(handler));
    p->executor = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    handle_ = gate_->park(std::move(p));
  }
  HandBack(HandBack&& o) noexcept : gate_(std::move(o.gate_)), handle_(std::exchange(o.handle_, std::nullopt)) {}
  HandBack& operator=(HandBack&&) = delete;
  HandBack(const HandBack&) = delete;
  ~HandBack() {
    release([](Handler&& h) { return [h = std::move(h)] {}; });
  }

  template <class... Args>
  void complete(Args&&... args) && {
    release([&](Handler&& h) {
      return [h = std::move(h), ... a = std::forward<Args>(args)]() mutable { std::move(h)(std::move(a)...); };
    });
  }

 private:
  template <class Make>
  void release(Make make) {
    if (!handle_) return;
    auto h = *std::exchange(handle_, std::nullopt);
    gate_->release(h, [&](detail::Parked& p) {
      auto& me = static_cast<detail::ParkedFor<Handler>&>(p);
      boost::asio::post(me.executor, make(std::move(me.handler)));
    });
  }

  std::shared_ptr<detail::Gate> gate_;
  std::optional<detail::Gate::Handle> handle_;
};

}  // namespace cv::async
