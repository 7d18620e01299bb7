// The parking primitive under Mutex and the channels: a coroutine parks on a Waiter that its owner keeps in
// a queue; the owner finishes it (under the owner's lock) to resume the coroutine on its own executor: at
// once, inside the finisher's call, when the finisher already runs on that executor's loop.
// A cancellation of the parked coroutine removes the waiter from the owner's queue and resumes it with
// operation_aborted. The owner's std::mutex guards the waiter's fields.
//
// A parked coroutine waits in its loop's inbox (inbox.hpp): a finisher on another thread hands it over
// through that inbox, and when the loop closes the parked coroutines are destroyed with it, like Asio's own
// pending operations, instead of being kept alive by the owner's queue (a reference cycle through the
// coroutine frame). Lock order: the owner's lock, then the inbox's.
#pragma once

#include <cv/async/detail/inbox.hpp>
#include <cv/async/task.hpp>

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace cv::async::detail {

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
  friend struct ParkedWaiter;
  // Outside the owner's lock: hands `ec` to the coroutine parked at `h`.
  static void deliver(Inbox& inbox, Inbox::Handle h, boost::system::error_code ec);

  std::mutex& lock_;
  bool done_ = false;
  boost::system::error_code ec_;
  std::shared_ptr<Inbox> inbox_;          // while parked: the inbox that holds the coroutine
  std::optional<Inbox::Handle> handle_;
};

// Runs a resumption returned by finish() if there is one.
inline void run(std::move_only_function<void()>& resumption) {
  if (resumption) resumption();
}

}  // namespace cv::async::detail
