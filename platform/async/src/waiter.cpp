#include <cv/async/detail/waiter.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace cv::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

std::move_only_function<void()> Waiter::finish(error_code ec) {
  if (done_) return {};
  done_ = true;
  ec_ = ec;
  if (!handle_) return {};  // not parked yet: park() will see done_
  auto h = *std::exchange(handle_, std::nullopt);
  return [inbox = std::move(inbox_), h, ec] { deliver(*inbox, h, ec); };
}

void Waiter::abandon() {
  if (done_) return;
  if (unlink) unlink();
  done_ = true;
  ec_ = asio::error::operation_aborted;
  handle_.reset();
  inbox_.reset();
}

namespace {

// Resumes the parked coroutine with `e`; its cancellation slot is cleared on its own side first.
template <class Handler>
auto resumption(Handler h, asio::cancellation_slot slot, error_code e) {
  return [h = std::move(h), slot, e]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(h)(e);
  };
}

// Installed in the parked coroutine's cancellation slot. Runs on the coroutine's own strand (the signal is
// emitted there), while the owner may finish the waiter from any thread: the owner's lock decides who wins.
struct OnCancel {
  std::shared_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    std::unique_lock lk(waiter->owner_lock());
    if (waiter->finished()) return;
    if (waiter->unlink) waiter->unlink();
    auto resume = waiter->finish(asio::error::operation_aborted);
    lk.unlock();
    run(resume);
  }
};

}  // namespace

// A parked coroutine in its loop's inbox.
struct ParkedWaiter : Inbox::Entry {
  ParkedWaiter(const Executor& ex, std::shared_ptr<Waiter> w) : Entry(ex), waiter(std::move(w)) {}

  // The loop is going away: nothing is handed to the waiter any more.
  void closed() override {
    std::lock_guard lk(waiter->owner_lock());
    if (waiter->done_) return;
    if (waiter->unlink) waiter->unlink();
    waiter->done_ = true;
    waiter->ec_ = asio::error::shut_down;
    waiter->handle_.reset();
    waiter->inbox_.reset();
  }

  std::shared_ptr<Waiter> waiter;
  error_code ec;  // the result, set on delivery
};

void Waiter::deliver(Inbox& inbox, Inbox::Handle h, error_code ec) {
  // A hand-over on the coroutine's own loop resumes it at once, inside the finisher's call: a pass through
  // the loop's queue would cost a wake-up of the reactor per hand-over.
  inbox.deliver(h, [ec](Inbox::Entry& e) { static_cast<ParkedWaiter&>(e).ec = ec; }, true);
}

namespace {

template <class Handler>
struct ParkedFor : ParkedWaiter {
  ParkedFor(const Executor& ex, std::shared_ptr<Waiter> w, Handler h, asio::cancellation_slot s)
      : ParkedWaiter(ex, std::move(w)), executor(ex), handler(std::move(h)), slot(s) {}

  // Cancellations arrive inside a signal's emit, so they resume through the executor's queue.
  void run() override {
    auto resume = resumption(std::move(handler), slot, ec);
    if (ec == asio::error::operation_aborted)
      asio::post(executor, std::move(resume));
    else
      asio::dispatch(executor, std::move(resume));
  }

  Executor executor;
  Handler handler;
  asio::cancellation_slot slot;
};

}  // namespace

struct WaiterAccess {
  static error_code result(const Waiter& w) { return w.ec_; }
  // Under the owner's lock: the entry's coroutine is parked in `inbox`, or (refused) goes with the loop.
  static bool parked(Waiter& w, std::shared_ptr<Inbox> inbox, std::unique_ptr<Inbox::Entry>& entry) {
    auto handle = inbox->park(entry);
    if (!handle) {
      if (w.unlink) w.unlink();
      w.done_ = true;
      w.ec_ = asio::error::shut_down;
      return false;
    }
    w.inbox_ = std::move(inbox);
    w.handle_ = *handle;
    return true;
  }
};

Task<error_code> Waiter::park(const std::shared_ptr<Waiter>& waiter) {
  auto token = asio::as_tuple(asio::use_awaitable);
  // Kept in a local: g++ 12 mishandles a capturing lambda temporary inside a co_await expression.
  auto initiation = [waiter](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Executor ex = asio::get_associated_executor(handler);
    std::unique_lock lk(waiter->owner_lock());
    if (waiter->finished()) {
      // Inside the initiation: the resumption goes through the executor's queue.
      auto e = WaiterAccess::result(*waiter);
      lk.unlock();
      asio::post(ex, resumption(std::move(handler), slot, e));
      return;
    }
    std::unique_ptr<Inbox::Entry> entry =
        std::make_unique<ParkedFor<decltype(handler)>>(ex, waiter, std::move(handler), slot);
    if (!WaiterAccess::parked(*waiter, Inbox::of(ex), entry)) {
      lk.unlock();
      entry.reset();  // outside the owner's lock: the frame unwinds into the owner
      return;
    }
    if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{waiter});
  };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
  co_return ec;
}

}  // namespace cv::async::detail
