#include <cv/async/runtime.hpp>

#include <cv/async/detail/inbox.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>

namespace cv::async {

namespace asio = boost::asio;

namespace {

// What every loop of one runtime knows about its siblings, for spreading new work over them.
struct Siblings {
  std::vector<Executor> loops;
  std::atomic<std::size_t> next{0};
};

// Ties an io_context to the loops of its runtime.
class Membership : public asio::execution_context::service {
 public:
  using key_type = Membership;
  static inline asio::execution_context::id id;
  explicit Membership(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  std::shared_ptr<Siblings> siblings;  // set before the loop's thread starts, read-only afterwards

 private:
  void shutdown() override {}
};

}  // namespace

// An io_context whose shut-down can be run apart from its destruction: pending work of one loop may hold
// I/O objects of another, so every loop is shut down before any is destroyed. Its inbox is made with it, so
// every result from another thread finds the inbox there.
class Runtime::Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  using asio::io_context::shutdown;
  const std::shared_ptr<detail::Inbox> inbox = detail::Inbox::of(get_executor());
  asio::executor_work_guard<asio::io_context::executor_type> work{get_executor()};
};

Runtime::Runtime(unsigned threads) {
  std::signal(SIGPIPE, SIG_IGN);
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  auto siblings = std::make_shared<Siblings>();
  for (unsigned i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    siblings->loops.push_back(loops_.back()->get_executor());
  }
  for (auto& loop : loops_) asio::use_service<Membership>(*loop).siblings = siblings;
  threads_.reserve(threads);
  for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
}

Runtime::~Runtime() {
  stop();
  // Results from other threads stop at every loop's door before any loop's services shut down, whatever
  // order they were made in: from here on no result from another thread enters a loop, and what is parked
  // dies here.
  for (auto& loop : loops_) loop->inbox->close();
  // Shutting down destroys pending handlers and suspended coroutine frames while the objects they refer
  // to, on any loop, are still alive.
  for (auto& loop : loops_) loop->shutdown();
  loops_.clear();
}

Executor Runtime::executor() { return loops_.front()->get_executor(); }

void Runtime::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->stop();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

Executor loop_of(const Executor& ex) {
  Executor base = ex;
  for (;;) {
    if (auto* s = base.target<asio::strand<asio::io_context::executor_type>>()) {
      base = s->get_inner_executor();
    } else if (auto* s = base.target<asio::strand<Executor>>()) {
      base = s->get_inner_executor();
    } else {
      return base;
    }
  }
}

Executor next_loop(const Executor& ex) {
  Executor base = loop_of(ex);
  auto& ctx = asio::query(base, asio::execution::context);
  if (!asio::has_service<Membership>(ctx)) return base;
  auto& siblings = asio::use_service<Membership>(ctx).siblings;
  if (!siblings || siblings->loops.empty()) return base;
  return siblings->loops[siblings->next.fetch_add(1, std::memory_order_relaxed) % siblings->loops.size()];
}

}  // namespace cv::async
