#include <cv/async/runtime.hpp>

#include <algorithm>
#include <csignal>

namespace cv::async {

Runtime::Runtime(unsigned threads) {
  std::signal(SIGPIPE, SIG_IGN);
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  ctx_ = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      ctx_->get_executor());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_->run(); });
}

Runtime::~Runtime() {
  stop();
  // Destroying the io_context destroys pending handlers and suspended coroutine frames while the objects
  // they refer to are still alive.
  ctx_.reset();
}

Executor Runtime::executor() { return ctx_->get_executor(); }

void Runtime::stop() {
  work_.reset();
  ctx_->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace cv::async
