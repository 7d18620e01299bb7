// Time limits on tasks: the inner task races a steady timer in a parallel group; on expiry the inner task
// is cancelled and has unwound before with_timeout returns. An exception from the inner task propagates at
// once (it does not wait for the timer); a cancellation of the caller cancels both. The caller must run on
// a strand (see async.hpp): the inner task runs on the caller's executor.
#pragma once

#include <cv/async/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>

namespace cv::async {

namespace detail {

template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

template <class T>
Task<std::optional<T>> race_timer(Task<T> task, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, as_optional(std::move(task)), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  asio::experimental::wait_for_one first_done;  // named: no temporaries inside co_await (g++ 12)
  auto [order, error, value, timer_ec] = co_await std::move(group).async_wait(first_done, asio::use_awaitable);
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
  }
  if (timer_ec) throw boost::system::system_error(timer_ec);  // our own cancellation, not expiry
  co_return std::nullopt;
}

}  // namespace detail

// The task's value, or nullopt when `limit` passed first.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::milliseconds limit) {
  return detail::race_timer(std::move(task), limit);
}

// For tasks without a value: true when the task finished within `limit`.
inline Task<bool> with_timeout(Task<void> task, std::chrono::milliseconds limit) {
  auto unit = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  auto with_value = unit(std::move(task));
  auto r = co_await detail::race_timer(std::move(with_value), limit);
  co_return r.has_value();
}

}  // namespace cv::async
