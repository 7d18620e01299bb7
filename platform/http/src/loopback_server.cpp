#include <cv/http/loopback_server.hpp>

#include <cv/async/channel.hpp>
#include <cv/async/runtime.hpp>
#include <cv/util/fd.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace cv::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct LoopbackServer::State {
  explicit State(cv::async::Executor ex) : executor(ex), acceptor(ex) {}
  cv::async::Executor executor;
  tcp::acceptor acceptor;
  std::atomic<bool> stop_requested{false};

  struct Connection {
    asio::strand<cv::async::Executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, Connection> open;
};

std::expected<LoopbackServer, std::string> LoopbackServer::bind(cv::async::Executor ex, const std::string& ip,
                                                                std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) return std::unexpected("invalid address " + ip + ": " + ec.message());
  const tcp::endpoint endpoint(address, port);
  auto state = std::make_shared<State>(ex);
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(ec.message());
  // Programs the gateway starts must not inherit its listeners or connections.
  cv::util::set_cloexec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return LoopbackServer(std::move(state));
}

std::uint16_t LoopbackServer::port() const {
  boost::system::error_code ec;
  const auto bound = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : bound.port();
}

void LoopbackServer::stop() const {
  auto state = state_;
  state->stop_requested.store(true);
  // The acceptor belongs to its executor's thread: close it there, which ends a pending accept.
  asio::post(state->executor, [state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

cv::async::Task<std::expected<void, std::string>> LoopbackServer::run(Handler handler) const {
  auto state = state_;
  auto ex = co_await asio::this_coro::executor;
  // Each connection holds a copy; when the last copy is gone the receiver sees the end.
  auto [alive_tx, alive_rx] = cv::async::make_channel<bool>(ex, 1);
  std::optional<cv::async::Sender<bool>> alive(std::move(alive_tx));

  std::string failure;
  while (!state->stop_requested.load()) {
    // The connection lives on one loop from here on, and so does whatever it starts.
    auto loop = cv::async::next_loop(ex);
    auto [ec, socket] = co_await state->acceptor.async_accept(loop, kAwait);
    if (ec) {
      if (state->stop_requested.load() || ec == asio::error::operation_aborted) break;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Keep serving the connections we have until some close.
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(kAwait);
        continue;
      }
      if (ec == asio::error::connection_aborted) continue;
      failure = ec.message();
      break;
    }
    cv::util::set_cloexec(socket.native_handle());
    auto strand = asio::make_strand(loop);
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t key;
    {
      std::lock_guard lk(state->mutex);
      key = state->next++;
      state->open.emplace(key, State::Connection{strand, signal});
    }
    asio::co_spawn(strand, handler(std::move(socket)),
                   asio::bind_cancellation_slot(signal->slot(), [state, key, signal, held = *alive](std::exception_ptr) {
                     std::lock_guard lk(state->mutex);
                     state->open.erase(key);
                   }));
  }

  // Stopping: no new connections; every open one is cancelled on its own strand and cleans up.
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  co_await asio::this_coro::reset_cancellation_state();
  {
    std::lock_guard lk(state->mutex);
    for (auto& [key, connection] : state->open)
      asio::post(connection.strand, [signal = connection.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  alive.reset();
  try {
    (void)co_await alive_rx.receive();
  } catch (const boost::system::system_error&) {
    // Cancelled again while draining: the owner no longer waits.
  }
  if (!failure.empty()) co_return std::unexpected(std::move(failure));
  co_return std::expected<void, std::string>{};
}

}  // namespace cv::http
