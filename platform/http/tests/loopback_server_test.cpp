// The loopback server on a real port: what stopping waits for, and how binding fails.
#include <cv/async/runtime.hpp>
#include <cv/http/loopback_server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using cv::async::Task;
using cv::http::LoopbackServer;

// Awaiting with this token returns the error code as part of a tuple instead of throwing, so a
// cancelled read lets the handler go on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Holds each connection open until it is cancelled, then takes a further step before it ends, so that a
// stop which did not wait for its connections would be seen.
struct Holder {
  std::atomic<int> accepted{0};
  std::atomic<int> finished{0};
  // Lets a test wait until a connection is in its handler. A promise can be fulfilled once only,
  // so just the first connection sets it.
  std::promise<void> first;

  // The handler captures `this`, so the Holder must outlive the run. The tests wait for the run's
  // future before the Holder goes out of scope.
  LoopbackServer::Handler handler() {
    return [this](tcp::socket socket) -> Task<void> {
      // fetch_add returns the count before the addition, so exactly one connection sees 0 even
      // when two arrive together.
      if (accepted.fetch_add(1) == 0) first.set_value();
      char byte;
      (void)co_await asio::async_read(socket, asio::buffer(&byte, 1), kTuple);  // cancelled on stop
      // Without the reset, the coroutine stays marked as cancelled and the next co_await would
      // throw, so `finished` would never be counted.
      co_await asio::this_coro::reset_cancellation_state();
      // A hundred trips through the executor give a stop that does not wait the time to complete
      // while `finished` is still behind `accepted`.
      for (int i = 0; i < 100; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      finished.fetch_add(1);
    };
  }
};

TEST(LoopbackServer, StopEndsOpenConnectionsAndCompletesOnlyAfterTheLastHasEnded) {
  cv::async::Runtime rt(2);
  // Port 0 lets the system choose a free port; port() then tells which.
  auto server = LoopbackServer::bind(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error();
  ASSERT_NE(server->port(), 0);
  Holder holder;
  auto done = asio::co_spawn(rt.executor(), server->run(holder.handler()), asio::use_future);

  // The client sockets only make blocking calls, so this context never has to run.
  asio::io_context io;
  tcp::socket a(io), b(io);
  a.connect({asio::ip::address_v4::loopback(), server->port()});
  // From here at least one connection is open. Nothing waits for `b`, which may or may not be
  // accepted before the stop, so the counts are compared with each other and not with 2.
  holder.first.get_future().wait();
  b.connect({asio::ip::address_v4::loopback(), server->port()});

  server->stop();
  auto result = done.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(holder.finished.load(), holder.accepted.load());
  EXPECT_GE(holder.accepted.load(), 1);

  // Nothing listens any more.
  tcp::socket c(io);
  boost::system::error_code ec;
  c.connect({asio::ip::address_v4::loopback(), server->port()}, ec);
  EXPECT_TRUE(ec);
}

TEST(LoopbackServer, CancellingTheRunLikewiseWaitsForTheConnections) {
  cv::async::Runtime rt(2);
  auto server = LoopbackServer::bind(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error();
  Holder holder;
  asio::cancellation_signal cancel;
  // Signals and slots are not thread-safe. Running the coroutine and the emit on one strand keeps
  // them from overlapping.
  auto strand = asio::make_strand(rt.executor());
  auto done = asio::co_spawn(strand, server->run(holder.handler()),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::io_context io;
  tcp::socket a(io);
  a.connect({asio::ip::address_v4::loopback(), server->port()});
  holder.first.get_future().wait();
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Cancelling must end the run with a success result, not with an error or an exception.
  auto result = done.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(holder.finished.load(), 1);
}

TEST(LoopbackServer, StopBeforeRunEndsAtOnce) {
  cv::async::Runtime rt(1);
  auto server = LoopbackServer::bind(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error();
  // The stop comes before there is a run to end, so it has to be remembered until run() starts.
  server->stop();
  Holder holder;
  auto result = asio::co_spawn(rt.executor(), server->run(holder.handler()), asio::use_future).get();
  EXPECT_TRUE(result);
  EXPECT_EQ(holder.accepted.load(), 0);
}

TEST(LoopbackServer, BindFailuresGiveTheReason) {
  cv::async::Runtime rt(1);
  // Stays alive through the loop, so its port is still in use when the first case tries to bind
  // it.
  auto taken = LoopbackServer::bind(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(taken) << taken.error();
  struct Case {
    std::string ip;
    std::uint16_t port;
    std::string reason;
  };
  const Case cases[] = {
      {"127.0.0.1", taken->port(), "Address already in use"},
      {"not-an-address", 0, "invalid address not-an-address: "},
  };
  for (const auto& c : cases) {
    auto server = LoopbackServer::bind(rt.executor(), c.ip, c.port);
    ASSERT_FALSE(server) << c.ip;
    // Only the start of the text is compared; what follows the reason is left open.
    EXPECT_TRUE(server.error().starts_with(c.reason)) << server.error();
  }
}

}  // namespace
