// A multi-threaded runtime: one io_context run by a fixed pool of threads.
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
  // threads == 0 uses the hardware concurrency (at least 2). SIGPIPE is ignored process-wide, since a
  // peer closing a socket must show up as an error value, not end the process.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();

  // Runs `task` on a strand of the runtime and blocks the calling thread until it ends; an exception
  // that escapes the task is rethrown here. Must not be called from a runtime thread.
  template <class T>
  T block_on(Task<T> task);

  // Stops the io_context and joins the threads; idempotent. Pending work is destroyed with the runtime.
  void stop();

 private:
  std::unique_ptr<boost::asio::io_context> ctx_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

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
  boost::asio::co_spawn(boost::asio::make_strand(*ctx_), detail::fulfil(std::move(task), done), boost::asio::detached);
  return result.get();
}

}  // namespace cv::async
