// Time limits on tasks: the inner task races a steady timer in a parallel group; on expiry the inner task
// is cancelled and has unwound before with_timeout returns. An exception from the inner task propagates at
// once (it does not wait for the timer); a cancellation of the caller cancels both. The caller must run on
// a strand (see async.hpp): the inner task runs on the caller's executor.
#pragma once

#include <cv/async/task.hpp>

#include <chrono>
#include <optional>

namespace cv::async {

namespace detail {

// Compiled once (the parallel group is heavy to instantiate): true when `task` finished before `limit`.
Task<bool> race_timer(Task<void> task, std::chrono::milliseconds limit);

template <class T>
Task<void> store_in(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

// The task's value, or nullopt when `limit` passed first.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::milliseconds limit) {
  std::optional<T> out;
  auto stored = detail::store_in(std::move(task), out);
  // The inner task has unwound before race_timer returns, so `out` outlives it.
  if (!co_await detail::race_timer(std::move(stored), limit)) co_return std::nullopt;
  co_return out;
}

// For tasks without a value: true when the task finished within `limit`.
inline Task<bool> with_timeout(Task<void> task, std::chrono::milliseconds limit) {
  return detail::race_timer(std::move(task), limit);
}

}  // namespace cv::async
