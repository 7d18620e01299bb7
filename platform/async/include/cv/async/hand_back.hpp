// Handing a result from a thread of its own (an SQL thread, a timer thread) back to a coroutine's loop.
//
// Posting to the caller's executor from that thread is not enough: Asio's post touches the executor (and a
// strand's state) after the handler is queued, and the thread's executor copy is destroyed later still, while
// the loop may already have run the handler, finished and destroyed its io_context. So the handler and its
// executor stay parked in the loop's inbox (detail/inbox.hpp), and the other thread only asks the inbox to
// pass the result on.
#pragma once

#include <cv/async/detail/inbox.hpp>
#include <cv/async/task.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace cv::async {

// One result for a handler that must run on `ex`. Made on the caller's loop, completed (once) from any
// thread. Dropped without a result, it destroys the handler on the caller's executor.
template <class Handler>
class HandBack {
 public:
  HandBack(const Executor& ex, Handler handler) : inbox_(detail::Inbox::of(ex)) {
    std::unique_ptr<detail::Inbox::Entry> parked = std::make_unique<Parked>(ex, std::move(handler));
    handle_ = inbox_->park(parked);
    // Refused, `parked` goes here: a handler made while its loop unwinds goes with it.
  }
  HandBack(HandBack&& o) noexcept : inbox_(std::move(o.inbox_)), handle_(std::exchange(o.handle_, std::nullopt)) {}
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
  struct Parked : detail::Inbox::Entry {
    Parked(const Executor& ex, Handler&& h)
        : Entry(ex), executor(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    void run() override { boost::asio::dispatch(executor, std::move(ready)); }
    Executor executor;  // tracked: a bare io_context's run() waits for the result
    Handler handler;
    std::move_only_function<void()> ready;  // the handler with its result, or alone when dropped
  };

  template <class Make>
  void release(Make make) {
    if (!handle_) return;
    auto h = *std::exchange(handle_, std::nullopt);
    inbox_->deliver(
        h, [&](detail::Inbox::Entry& e) {
          auto& me = static_cast<Parked&>(e);
          me.ready = make(std::move(me.handler));
        },
        false);
  }

  std::shared_ptr<detail::Inbox> inbox_;
  std::optional<detail::Inbox::Handle> handle_;
};

}  // namespace cv::async
