// The parking primitive under Mutex and the channels: a coroutine parks on a Waiter that its owner keeps in
// a queue; the owner finishes it (under the owner's lock) to resume the coroutine on its own executor: at
// once, inside the finisher's call, when the finisher already runs on that executor's loop.
// A cancellation of the parked coroutine removes the waiter from the owner's queue and resumes it with
// operation_aborted. The owner's std::mutex guards the waiter's fields.
//
// Parked waiters are registered with their io_context (a service), so that when the context is destroyed the
// parked coroutines are destroyed with it, like Asio's own pending operations, instead of being kept alive
// by the owner's queue (a reference cycle through the coroutine frame).
#pragma once

#include <cv/async/task.hpp>

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace cv::async::detail {

class ParkingService;

class Waiter {
 public:
  explicit Waiter(std::mutex& owner_lock) : lock_(owner_lock) {}
  virtual ~Waiter() = default;

  std::mutex& owner_lock() { return lock_; }

  // Under the owner's lock: set by the owner when queueing, so that a cancellation can unlink the waiter.
  std::move_only_function<void()> unlink;

  // Under the owner's lock: marks the waiter finished with `ec` and returns the resumption to call once
  // the lock is released (empty when there is nothing to resume yet, or the waiter was already finished).
  [[nodiscard]] std::move_only_function<void()> finish(boost::system::error_code ec);

  bool finished() const { return done_; }
  // Under the owner's lock, once finished: the code it was finished with.
  boost::system::error_code result() const { return ec_; }
  // Under the owner's lock: the parked coroutine is being destroyed; take the waiter out of every queue.
  void abandon();

  // Parks the calling coroutine until finish() (the caller keeps `waiter` alive while parked); returns the
  // code given to finish() (operation_aborted after a cancellation). The waiter may have been finished
  // already, then this returns at once.
  static Task<boost::system::error_code> park(const std::shared_ptr<Waiter>& waiter);

 private:
  friend struct WaiterAccess;
  friend class ParkingService;
  std::mutex& lock_;
  ParkingService* service_ = nullptr;  // while parked
  bool done_ = false;
  boost::system::error_code ec_;
  std::move_only_function<void(boost::system::error_code)> resume_;
};

// Runs a resumption returned by finish() if there is one.
inline void run(std::move_only_function<void()>& resumption) {
  if (resumption) resumption();
}

}  // namespace cv::async::detail
