/*
 * Drives the pool from real coroutines on multi-threaded loops and real SQLite files, covering
 * time-outs, queue order, cancellation, rollback, idle closing and the hand-back between threads.
 * Tests mostly build a small pool with make_pool and run one coroutine through block_on. A limit
 * of one connection is used where a test needs callers to queue or to meet the same connection
 * again. The last two tests end the caller's loop right after a result arrives, to show that SQL
 * threads no longer touch it.
 */
#include <cv/async/hand_back.hpp>
#include <cv/async/runtime.hpp>
#include <cv/sql/pool.hpp>
#include <cv/util/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using TempDir = cv::util::TempDir;

// Runs `task` to completion on a private multi-threaded io_context.
template <class T>
T block_on(asio::awaitable<T> task) {
  // The coroutine is spawned before the threads start, because run() returns at once on a context
  // without work. Both threads are finished before the result is read, and get() rethrows what the
  // task threw.
  asio::io_context ctx;
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v));
  });
  std::thread t1([&] { ctx.run(); });
  ctx.run();
  t1.join();
  return f.get();
}

// The file and table are made with a separate connection, since the pool never creates a file.
// That connection closes before the pool exists.
cv::sql::Pool make_pool(const std::filesystem::path& dir, std::size_t max, std::chrono::milliseconds timeout) {
  auto file = dir / "t.db";
  {
    cv::sql::ConnectOptions o{file, true};
    auto c = cv::sql::Connection::open(o);
    EXPECT_TRUE(c);
    EXPECT_TRUE((*c)->execute_script("CREATE TABLE t (v TEXT)"));
  }
  cv::sql::PoolOptions o;
  o.connect.path = file;
  o.max_connections = max;
  o.acquire_timeout = timeout;
  return cv::sql::Pool::create(o);
}

}  // namespace

TEST(Pool, AcquireTimesOutWhenEveryConnectionIsLeased) {
  TempDir dir;
  auto pool = make_pool(dir.path(), 2, 200ms);
  // The lambda is called in place; as a temporary it lives until block_on returns, so its captures
  // stay valid for the whole coroutine.
  auto result = block_on([&]() -> asio::awaitable<cv::sql::Error> {
    auto a = co_await pool.acquire();
    auto b = co_await pool.acquire();
    EXPECT_TRUE(a && b);
    // Both places are leased, so this one queues and fails after 200 ms.
    auto c = co_await pool.acquire();
    EXPECT_FALSE(c);
    co_return c ? cv::sql::Error{} : c.error();
  }());
  EXPECT_EQ(result.kind, cv::sql::Error::Kind::PoolTimeout);
  EXPECT_EQ(result.text(), "pool timed out while waiting for an open connection");
  // A waiter that timed out must also have left the queue.
  EXPECT_EQ(pool.stats().waiting, 0u);
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
  TempDir dir;
  auto pool = make_pool(dir.path(), 1, 10s);
  auto order = block_on([&]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await pool.acquire();
    EXPECT_TRUE(first);
    auto seen = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 5; ++i) {
      // co_spawn is given the lambda itself, not its result, and keeps it alive with the
      // coroutine, so the captures outlast this loop pass.
      asio::co_spawn(ex, [&pool, i, seen, mu, done]() -> asio::awaitable<void> {
        auto l = co_await pool.acquire();
        EXPECT_TRUE(l);
        {
          // The coroutines may resume on either thread of block_on, hence the mutex here and the
          // atomic counter.
          std::lock_guard g(*mu);
          seen->push_back(i);
        }
        ++*done;
      }, asio::detached);
      // Queue them one after another.
      while (pool.stats().waiting != static_cast<std::size_t>(i + 1)) {
        asio::steady_timer t(ex, 1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    // Starts the chain: each coroutine drops its lease as it ends, which passes the only
    // connection to the next.
    first->release();
    while (*done != 5) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return *seen;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Pool, ReturnedLeaseRollsBackAnOpenTransaction) {
  TempDir dir;
  // With a single connection, the count below cannot start until the abandoned lease has been
  // through give_back.
  auto pool = make_pool(dir.path(), 1, 5s);
  auto count = block_on([&]() -> asio::awaitable<std::int64_t> {
    {
      auto l = co_await pool.acquire();
      // Jobs are named before they are awaited: g++ 12 mishandles temporaries inside a co_await expression.
      auto begin = [](cv::sql::Connection& c) {
        EXPECT_TRUE(c.execute_script("BEGIN; INSERT INTO t VALUES ('x');"));
        EXPECT_TRUE(c.in_transaction());
      };
      co_await l->run(std::move(begin));
    }  // abandoned mid-transaction
    auto count_rows = [](cv::sql::Connection& c) {
      EXPECT_FALSE(c.in_transaction());
      auto st = c.prepare("SELECT count(*) FROM t");
      EXPECT_TRUE(st && *st->step());
      return st->int64(0);
    };
    auto r = co_await pool.run(std::move(count_rows));
    // -1 tells a failed run apart from the expected count of 0.
    co_return r.value_or(-1);
  }());
  EXPECT_EQ(count, 0);
}

TEST(Pool, CancelledWaiterLeavesTheQueue) {
  TempDir dir;
  auto pool = make_pool(dir.path(), 1, 10s);
  auto ok = block_on([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await pool.acquire();
    asio::steady_timer t(ex, 50ms);
    // The acquire time-out is 10 s, so after 50 ms the timer wins and the operator cancels the
    // acquire. It waits for both sides to finish, so the queue is settled when r is read.
    auto race = pool.acquire() || t.async_wait(asio::use_awaitable);
    auto r = co_await std::move(race);
    EXPECT_EQ(r.index(), 1u);  // the timer won; the acquire was cancelled
    EXPECT_EQ(pool.stats().waiting, 0u);
    held->release();
    // A cancelled waiter still in the queue would be handed the released connection before this
    // acquire.
    auto again = co_await pool.acquire();
    co_return static_cast<bool>(again);
  }());
  EXPECT_TRUE(ok);
}

TEST(Pool, IdleConnectionsAreClosedBySweepAndReopenedOnDemand) {
  TempDir dir;
  auto file = dir.path() / "t.db";
  make_pool(dir.path(), 1, 1s);  // creates the file
  cv::sql::PoolOptions o;
  o.connect.path = file;
  // The sweep then runs every 100 ms, the lower bound, so the connection should go at about the
  // third sweep.
  o.idle_timeout = 200ms;
  auto pool = cv::sql::Pool::create(o);
  auto closed = block_on([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    (void)co_await pool.acquire();  // opened, then given back at once
    // Turns a sweep that never closes the connection into a failure instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pool.stats().open != 0 && std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    bool none_open = pool.stats().open == 0;
    auto again = co_await pool.acquire();
    co_return none_open && again;
  }());
  EXPECT_TRUE(closed);
}

TEST(Pool, StatementsAreCachedPerConnection) {
  TempDir dir;
  // One connection, so all four jobs see the same statement cache.
  auto pool = make_pool(dir.path(), 1, 5s);
  auto cached = block_on([&]() -> asio::awaitable<std::size_t> {
    for (int i = 0; i < 3; ++i) {
      auto select = [](cv::sql::Connection& c) {
        auto st = c.prepare("SELECT 1");
        EXPECT_TRUE(st && *st->step());
      };
      co_await pool.run(std::move(select));
    }
    auto cached_count = [](cv::sql::Connection& c) { return c.cached_statements(); };
    auto r = co_await pool.run(std::move(cached_count));
    co_return r.value_or(0);
  }());
  // Three runs of the same text leave one entry, not three.
  EXPECT_EQ(cached, 1u);
}

TEST(Pool, BindRefusesTextThatIsNotUtf8) {
  TempDir dir;
  auto pool = make_pool(dir.path(), 1, 5s);
  auto err = block_on([&]() -> asio::awaitable<cv::sql::Error::Kind> {
    auto insert = [](cv::sql::Connection& c) -> cv::sql::Result<std::int64_t> {
      auto st = c.prepare("INSERT INTO t VALUES (?)");
      if (!st) return std::unexpected(st.error());
      // The byte 0xff never occurs in valid UTF-8. The space after it ends the hex escape.
      if (auto b = st->bind(1, std::string("bad \xff text")); !b) return std::unexpected(b.error());
      return st->execute();
    };
    auto r = co_await pool.run(std::move(insert));
    // r holds two results: the outer one tells whether the job ran, the inner one is what the job
    // returned. The bind error is in the inner one.
    co_return r->error().kind;
  }());
  EXPECT_EQ(err, cv::sql::Error::Kind::Encode);
}

// A caller may resume, finish and destroy its io_context the moment a SQL thread hands back its
// result; the SQL thread must hold nothing of that io_context by then (ASan reports the slip).
TEST(Pool, CallersMayEndTheirLoopAsSoonAsTheResultArrives) {
  TempDir dir;
  auto pool = make_pool(dir.path(), 2, 5s);
  // The critical moment is short, so many rounds are run, each with a loop that is destroyed at
  // the end of its pass.
  for (int i = 0; i < 2000; ++i) {
    asio::io_context ctx;
    int got = 0;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      // Covers the hand-back without a pool; the next line adds the one for the lease and the one
      // for the job.
      got = co_await cv::sql::run_blocking([i] { return i; });
      auto one = co_await pool.run([](cv::sql::Connection&) { return 1; });
      got += one.value_or(0);
    }, asio::detached);
    ctx.run();
    // i from the first job plus 1 from the second; a lost result would break the sum.
    ASSERT_EQ(got, i + 1);
  }
}

// The interleaving behind a freed strand: an SQL thread is held right after queuing its result while the
// caller resumes, returns from block_on and destroys its runtime. Nothing of the runtime may be touched by
// that thread afterwards (ASan reports the slip).
TEST(Pool, ARuntimeMayEndWhileAnSqlThreadIsInsideItsHandBack) {
  // Holds the first thread that calls queued() until the runtime is gone or shutting down, and
  // records each stage so the test can wait for it.
  struct HoldAfterQueuing : cv::async::detail::InboxProbe {
    std::mutex m;
    std::condition_variable changed;
    bool armed = true, held = false, runtime_gone = false, shutting_down = false, left = false;
    void queued() override {
      std::unique_lock lk(m);
      // Only the first call is held; later ones return at once.
      if (!std::exchange(armed, false)) return;
      held = true;
      changed.notify_all();
      changed.wait(lk, [&] { return runtime_gone || shutting_down; });
      left = true;
      changed.notify_all();
    }
    // Holding the thread past this point could only deadlock: the runtime's shut-down waits for it.
    void closing() override {
      std::lock_guard lk(m);
      shutting_down = true;
      changed.notify_all();
    }
  } probe;
  cv::async::detail::inbox_probe.store(&probe);
  auto rt = std::make_unique<cv::async::Runtime>(2);
  // Returns although the SQL thread may still be held, so the result does not depend on that
  // thread leaving queued().
  EXPECT_EQ(rt->block_on(cv::sql::run_blocking([] { return 7; })), 7);
  {
    std::unique_lock lk(probe.m);
    // The caller can resume before the SQL thread has set held, so wait until it is really inside.
    probe.changed.wait(lk, [&] { return probe.held; });
  }
  rt.reset();
  {
    std::unique_lock lk(probe.m);
    probe.runtime_gone = true;
    probe.changed.notify_all();
    // The probe lives on this stack, so the held thread has to be through with it before the test
    // returns.
    probe.changed.wait(lk, [&] { return probe.left; });
  }
  cv::async::detail::inbox_probe.store(nullptr);
}
