// A runtime of event loops: each thread runs an io_context of its own. Work that belongs together (a
// connection, its proxy and its upstream sessions) is put on one loop and stays there, so its steps hand
// nothing to another thread and wake no other thread.
#pragma once

#include <cv/async/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace cv::async {

class Runtime {
 public:
  // threads == 0 uses the hardware concurrency (at least 2); one event loop per thread. SIGPIPE is
  // ignored process-wide, since a peer closing a socket must show up as an error value, not end the process.
  explicit Runtime(unsigned threads = 0);
  // stop(); then every loop's inbox closes (results from other threads are dropped from then on) before any
  // loop shuts down.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop's executor.
  Executor executor();

  // Runs `task` on a strand of the first loop and blocks the calling thread until it ends; an exception
  // that escapes the task is rethrown here. Must not be called from a runtime thread.
  template <class T>
  T block_on(Task<T> task);

  // Stops the loops and joins the threads; idempotent. Pending work is destroyed with the runtime.
  void stop();

  class Loop;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

// The bare executor of the io_context behind `ex`, with strands unwrapped; other executors as given.
Executor loop_of(const Executor& ex);

// The loop that new long-lived work (an accepted connection) should live on: the loops of the runtime
// behind `ex` in turn, or `ex`'s own io_context when it belongs to no runtime. Strands are unwrapped, so the
// result is a bare loop executor.
Executor next_loop(const Executor& ex);

namespace detail {
template <class T>
Task<void> fulfil(Task<T> task, std::promise<T>& done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done.set_value();
    } else {
      done.set_value(co_await std::move(task));
    }
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}
}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(executor()), detail::fulfil(std::move(task), done), boost::asio::detached);
  return result.get();
}

}  // namespace cv::async
