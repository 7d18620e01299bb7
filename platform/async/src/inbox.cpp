#include <cv/async/detail/inbox.hpp>
#include <cv/async/runtime.hpp>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <cassert>

namespace cv::async::detail {

namespace asio = boost::asio;

#ifdef CV_TEST_PROBES
std::atomic<InboxProbe*> inbox_probe{nullptr};
#endif

namespace {

// Holds a context's inbox. A runtime closes it itself before its loops shut down; any other context closes
// it here, which is before its scheduler goes (the scheduler is every context's first service).
class InboxService : public asio::execution_context::service {
 public:
  using key_type = InboxService;
  static inline asio::execution_context::id id;
  explicit InboxService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  const std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

 private:
  void shutdown() override { inbox->close(); }
};

}  // namespace

Inbox::Entry::Entry(const Executor& ex)
    : loop(asio::prefer(loop_of(ex), asio::execution::outstanding_work.untracked)) {}

std::shared_ptr<Inbox> Inbox::of(const Executor& ex) {
  return asio::use_service<InboxService>(asio::query(ex, asio::execution::context)).inbox;
}

bool Inbox::on_loop(const Executor& loop) {
  if (auto* io = loop.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return true;  // a thread pool's work has no loop of its own
}

std::optional<Inbox::Handle> Inbox::park(std::unique_ptr<Entry>& entry) {
  assert(on_loop(entry->loop) && "a handler is parked from its own loop");
  std::lock_guard lk(lock_);
  if (!open_) return std::nullopt;
  parked_.push_front(std::move(entry));
  return parked_.begin();
}

void Inbox::queue_locked(std::unique_ptr<Entry> entry) {
  Executor loop = entry->loop;
  asio::post(loop, [entry = std::move(entry)] {
    assert(on_loop(entry->loop) && "an entry runs on its own loop");
    entry->run();
  });
#ifdef CV_TEST_PROBES
  if (auto* probe = inbox_probe.load(std::memory_order_acquire)) probe->queued();
#endif
}

void Inbox::close() {
#ifdef CV_TEST_PROBES
  if (auto* probe = inbox_probe.load(std::memory_order_acquire)) probe->closing();
#endif
  std::list<std::unique_ptr<Entry>> dropped;
  {
    std::lock_guard lk(lock_);
    open_ = false;
    dropped.swap(parked_);
  }
  // Outside the lock: a handler's frame may start another hand-back, or finish a waiter, while it unwinds.
  for (auto& entry : dropped) entry->closed();
  dropped.clear();
}

}  // namespace cv::async::detail
