// The way into one event loop for results from other threads: an SQL thread's answer (HandBack), a waiter
// finished on another loop (Waiter).
//
// The loop's side owns everything of the loop: a handler waiting for a result, with its executor, stays
// parked in the loop's inbox, and the other thread only asks the inbox to pass it on. Under the inbox's lock
// the entry is queued on the bare loop, never on a strand: the loop's scheduler is its oldest part, and a
// strand is touched only by the loop's own thread once the entry runs there. The runtime closes every
// loop's inbox (taking that lock) before any loop's services shut down, so no other thread is inside a loop
// while it is torn down; whatever is parked then is destroyed by the closing thread, outside the lock. A
// context outside any runtime closes its inbox when its services shut down.
#pragma once

#include <cv/async/task.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace cv::async::detail {

class Inbox {
 public:
  // A handler parked on its loop's side until its result comes.
  struct Entry {
    // `ex` is the handler's own executor, perhaps a strand of the loop.
    explicit Entry(const Executor& ex);
    virtual ~Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // On the loop: passes the result to the handler.
    virtual void run() = 0;
    // The inbox closed with the entry still parked; called outside the inbox's lock, before the entry is
    // destroyed.
    virtual void closed() {}

    const Executor loop;  // the bare loop, untracked: other threads post to it and drop their copies
  };
  using Handle = std::list<std::unique_ptr<Entry>>::iterator;

  // The inbox of `ex`'s execution context (made on first use where no runtime made it).
  static std::shared_ptr<Inbox> of(const Executor& ex);

  // On the entry's loop. Takes `entry` unless the inbox has closed; then it stays with the caller, who
  // destroys it outside its own locks.
  std::optional<Handle> park(std::unique_ptr<Entry>& entry);

  // From any thread, once per handle. `fill(entry)` gives the entry its result under the inbox's lock;
  // the entry then runs on its loop: at once when `here_if_on_loop` and the caller runs on that loop,
  // otherwise through the loop's queue. Nothing happens once the inbox has closed.
  template <class Fill>
  void deliver(Handle h, Fill&& fill, bool here_if_on_loop) {
    std::unique_ptr<Entry> entry;
    {
      std::lock_guard lk(lock_);
      if (!open_) return;
      entry = std::move(*h);
      parked_.erase(h);
      std::forward<Fill>(fill)(*entry);
      if (!here_if_on_loop || !on_loop(entry->loop)) {
        queue_locked(std::move(entry));
        return;
      }
    }
    entry->run();
  }

  // Refuses every later result and destroys what is parked. Idempotent.
  void close();

 private:
  static bool on_loop(const Executor& loop);
  void queue_locked(std::unique_ptr<Entry> entry);

  std::mutex lock_;
  bool open_ = true;
  std::list<std::unique_ptr<Entry>> parked_;
};

#ifdef CV_TEST_PROBES
// Test builds only: lets a test hold a thread inside a delivery, right after it queued the entry, and see an
// inbox start to close.
struct InboxProbe {
  virtual ~InboxProbe() = default;
  virtual void queued() {}
  virtual void closing() {}
};
extern std::atomic<InboxProbe*> inbox_probe;
#endif

}  // namespace cv::async::detail
