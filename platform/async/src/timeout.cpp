/*
 * Runs a task against a timer and tells which ended first: true for the task, false for the
 * expiry. The loser is cancelled, and the group completes only when both have ended, so the task
 * has unwound by then.
 */
#include <cv/async/timeout.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace cv::async::detail {

Task<bool> race_timer(Task<void> task, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  asio::experimental::wait_for_one first_done;  // named: no temporaries inside co_await (g++ 12)
  auto [order, error, timer_ec] = co_await std::move(group).async_wait(first_done, asio::use_awaitable);
  // Index 0 is the task; its error counts only if it ended first.
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return true;
  }
  if (timer_ec) throw boost::system::system_error(timer_ec);  // our own cancellation, not expiry
  co_return false;
}

}  // namespace cv::async::detail
