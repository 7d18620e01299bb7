// A set of detached background tasks that can be cancelled together (the "abort handles" of a component).
// Each task runs on a strand of its own with a cancellation signal of its own; cancel_all() and the
// destructor emit a terminal cancellation to every running task (on that task's strand), which makes its
// pending wait end with operation_aborted. Finished tasks leave the set. An exception escaping a task is
// caught and dropped (logged), never propagated.
//
// Ownership: the set does not wait for cancelled tasks to unwind, so a task must own (or share) the I/O
// objects it waits on (sockets, timers, acceptors in its frame or behind a shared_ptr). An I/O object owned
// by someone else and destroyed together with the set may be touched by the cancellation afterwards.
#pragma once

#include <cv/async/task.hpp>

#include <cstddef>
#include <memory>

namespace cv::async {

class TaskSet {
  struct State;

 public:
  explicit TaskSet(Executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();  // cancel_all(); does not wait for the tasks to unwind

  void spawn(Task<void> task);
  // Emits a terminal cancellation to every task running now; tasks spawned later run normally.
  void cancel_all();
  // Number of tasks that have not finished yet.
  std::size_t size() const;

 private:
  Executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace cv::async
