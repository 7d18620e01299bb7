#include <cv/async/hand_back.hpp>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace cv::async::detail {

namespace asio = boost::asio;

std::atomic<HandBackProbe*> hand_back_probe{nullptr};

namespace {

// Services are shut down before any is destroyed, so closing here keeps every other thread out of the
// context before its scheduler and strands go.
class GateService : public asio::execution_context::service {
 public:
  using key_type = GateService;
  static inline asio::execution_context::id id;
  explicit GateService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();

 private:
  void shutdown() override {
    if (auto* probe = hand_back_probe.load(std::memory_order_acquire)) probe->closing();
    gate->close();
  }
};

}  // namespace

std::shared_ptr<Gate> Gate::of(const Executor& ex) {
  return asio::use_service<GateService>(asio::query(ex, asio::execution::context)).gate;
}

std::optional<Gate::Handle> Gate::park(std::unique_ptr<Parked> p) {
  {
    std::lock_guard lk(lock_);
    if (open_) {
      parked_.push_front(std::move(p));
      return parked_.begin();
    }
  }
  return std::nullopt;  // a handler made while its context unwinds goes with it
}

void Gate::close() {
  std::list<std::unique_ptr<Parked>> dropped;
  {
    std::lock_guard lk(lock_);
    open_ = false;
    dropped.swap(parked_);
  }
  // Outside the lock: a handler's frame may start another hand-back while it unwinds.
}

}  // namespace cv::async::detail
