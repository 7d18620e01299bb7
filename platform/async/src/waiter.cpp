#include <cv/async/detail/waiter.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace cv::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

std::move_only_function<void()> Waiter::finish(error_code ec) {
  if (done_) return {};
  done_ = true;
  ec_ = ec;
  if (!resume_) return {};  // not parked yet: park() will see done_
  return [resume = std::move(resume_), ec]() mutable { resume(ec); };
}

namespace {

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

struct WaiterAccess {
  static void install(Waiter& w, std::move_only_function<void(error_code)> resume) { w.resume_ = std::move(resume); }
  static error_code result(const Waiter& w) { return w.ec_; }
};

Task<error_code> Waiter::park(const std::shared_ptr<Waiter>& waiter) {
  auto token = asio::as_tuple(asio::use_awaitable);
  // Kept in a local: g++ 12 mishandles a capturing lambda temporary inside a co_await expression.
  auto initiation = [waiter](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // Resumption always goes through the coroutine's executor, never inline on the finishing thread.
        auto deliver = [h = std::move(handler), slot, ex](error_code e) mutable {
          asio::post(ex, [h = std::move(h), slot, e]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(e);
          });
        };
        std::unique_lock lk(waiter->owner_lock());
        if (waiter->finished()) {
          auto e = WaiterAccess::result(*waiter);
          lk.unlock();
          deliver(e);
          return;
        }
        WaiterAccess::install(*waiter, std::move(deliver));
        if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{waiter});
      };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
  co_return ec;
}

}  // namespace cv::async::detail
