// An async mutex: FIFO hand-over, the guard may be held across co_await, a cancelled waiter leaves the
// queue cleanly. Not recursive.
#pragma once

#include <cv/async/task.hpp>

#include <memory>
#include <optional>

namespace cv::async {

class Mutex {
  struct State;

 public:
  // Movable RAII ownership; releasing hands the lock to the longest waiter.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    // Releases early; idempotent.
    void unlock();

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The executor is kept for symmetry with the other primitives; waiters resume on their own executor.
  explicit Mutex(Executor executor);
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  // Waits for the lock, FIFO. Throws system_error(operation_aborted) when the awaiting task is cancelled.
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cv::async
