#include <cv/async/detail/waiter.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <map>
#include <vector>

namespace cv::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Knows the waiters parked by coroutines of one execution context. Lock order: owner's lock, then ours.
class ParkingService : public asio::execution_context::service {
 public:
  using key_type = ParkingService;
  static inline asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(lock_);
    parked_[w.get()] = w;
  }
  void remove(Waiter* w) {
    std::lock_guard lk(lock_);
    parked_.erase(w);
  }

 private:
  // The context is going away: unlink every parked waiter from its owner so that nothing is handed to it
  // any more, and destroy its coroutine (outside every lock, since frames unwind into owners).
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lk(lock_);
      for (auto& [raw, weak] : parked_)
        if (auto w = weak.lock()) waiters.push_back(std::move(w));
      parked_.clear();
    }
    std::vector<std::move_only_function<void(error_code)>> dropped;
    for (auto& w : waiters) {
      std::lock_guard lk(w->owner_lock());
      if (w->done_) continue;
      if (w->unlink) w->unlink();
      w->done_ = true;
      w->ec_ = asio::error::shut_down;
      w->service_ = nullptr;
      dropped.push_back(std::move(w->resume_));
    }
    dropped.clear();
  }

  std::mutex lock_;
  std::map<Waiter*, std::weak_ptr<Waiter>> parked_;
};

std::move_only_function<void()> Waiter::finish(error_code ec) {
  if (done_) return {};
  done_ = true;
  ec_ = ec;
  if (service_) {
    service_->remove(this);
    service_ = nullptr;
  }
  if (!resume_) return {};  // not parked yet: park() will see done_
  return [resume = std::move(resume_), ec]() mutable { resume(ec); };
}

void Waiter::abandon() {
  if (done_) return;
  if (unlink) unlink();
  done_ = true;
  ec_ = asio::error::operation_aborted;
  if (service_) {
    service_->remove(this);
    service_ = nullptr;
  }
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
  static void register_with(const std::shared_ptr<Waiter>& w, ParkingService& service) {
    w->service_ = &service;
    service.add(w);
  }
};

Task<error_code> Waiter::park(const std::shared_ptr<Waiter>& waiter) {
  auto token = asio::as_tuple(asio::use_awaitable);
  // Kept in a local: g++ 12 mishandles a capturing lambda temporary inside a co_await expression.
  auto initiation = [waiter](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // A hand-over on the coroutine's own loop resumes it at once, inside the finisher's call: a
        // post would cost a pass through the scheduler (a wake-up of the reactor) per hand-over. Other
        // threads, cancellations (they arrive inside a signal's emit) and a waiter finished before it
        // parked (we are inside the initiation) go through the executor's queue.
        auto deliver = [h = std::move(handler), slot, ex](error_code e) mutable {
          auto resume = [h = std::move(h), slot, e]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(e);
          };
          if (e == asio::error::operation_aborted)
            asio::post(ex, std::move(resume));
          else
            asio::dispatch(ex, std::move(resume));
        };
        std::unique_lock lk(waiter->owner_lock());
        if (waiter->finished()) {
          auto e = WaiterAccess::result(*waiter);
          lk.unlock();
          asio::post(ex, [deliver = std::move(deliver), e]() mutable { deliver(e); });
          return;
        }
        WaiterAccess::install(*waiter, std::move(deliver));
        WaiterAccess::register_with(waiter, asio::use_service<ParkingService>(asio::query(ex, asio::execution::context)));
        if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{waiter});
      };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
  co_return ec;
}

}  // namespace cv::async::detail
