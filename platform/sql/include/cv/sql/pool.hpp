#pragma once
// A pool of SQLite connections. SQLite calls block (a busy writer makes them
// wait up to the busy time-out), so every call runs on a small thread pool of
// the SQL layer's own; the caller co_awaits and resumes on its own executor.
//
// Waiting requests are served strictly in arrival order. A lease gives its
// connection back when destroyed; a transaction left open on it (say, by a
// cancelled task) is rolled back before anyone else gets the connection.
#include <cv/sql/connection.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace cv::sql {

template <class T = void>
using Task = boost::asio::awaitable<T>;

struct PoolOptions {
  ConnectOptions connect;  // connect.create is ignored: pool connections never create the file
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;
  std::chrono::milliseconds slow_acquire_warning{2'000};
};

namespace detail {
struct PoolCore;
struct Slot;
}  // namespace detail

class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;
  ~Lease() = default;  // the slot gives the connection back

  explicit operator bool() const { return slot_ != nullptr; }

  // Runs `f(Connection&)` on an SQL thread and returns its result. An
  // exception thrown by `f` is rethrown in the awaiting coroutine.
  template <class F>
  Task<std::invoke_result_t<F&, Connection&>> run(F f);

  // Gives the connection back now (same as destruction).
  void release() { slot_.reset(); }

 private:
  friend struct detail::PoolCore;
  explicit Lease(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
  Task<void> run_erased(std::move_only_function<void(Connection&)> job);
  std::shared_ptr<detail::Slot> slot_;
};

class Pool {
 public:
  // Opens no connection yet; the first acquire does.
  static Pool create(PoolOptions options);
  Pool() = default;

  // Waits (FIFO) up to the acquire time-out for a connection, opening one
  // while fewer than max_connections are open. Honours cancellation of the
  // awaiting coroutine while queued.
  Task<Result<Lease>> acquire() const;

  // acquire() + lease.run(f): one statement or one transaction on one connection.
  template <class F>
  Task<Result<std::invoke_result_t<F&, Connection&>>> run(F f) const;

  // Closes idle connections now and the leased ones when they come back;
  // later acquires fail with Kind::PoolClosed.
  void close() const;

  struct Stats {
    std::size_t open = 0, idle = 0, waiting = 0;
  };
  Stats stats() const;

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

// Runs blocking work (file-system calls, say) on the SQL threads, off the
// caller's executor. An exception thrown by `f` is rethrown in the caller.
Task<void> run_blocking_erased(std::move_only_function<void()> job);

template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job = std::move(f);
    auto op = run_blocking_erased(std::move(job));
    co_await std::move(op);
  } else {
    auto out = std::make_shared<std::optional<R>>();
    std::move_only_function<void()> job = [f = std::move(f), out]() mutable { out->emplace(f()); };
    auto op = run_blocking_erased(std::move(job));
    co_await std::move(op);
    co_return std::move(**out);
  }
}

// No lambda expression is written inside a co_await expression here: g++ 12
// destroys a capturing lambda temporary there twice.
template <class F>
Task<std::invoke_result_t<F&, Connection&>> Lease::run(F f) {
  using R = std::invoke_result_t<F&, Connection&>;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void(Connection&)> job = [f = std::move(f)](Connection& c) mutable { f(c); };
    auto op = run_erased(std::move(job));
    co_await std::move(op);
  } else {
    auto out = std::make_shared<std::optional<R>>();
    std::move_only_function<void(Connection&)> job = [f = std::move(f), out](Connection& c) mutable {
      out->emplace(f(c));
    };
    auto op = run_erased(std::move(job));
    co_await std::move(op);
    co_return std::move(**out);
  }
}

template <class F>
Task<Result<std::invoke_result_t<F&, Connection&>>> Pool::run(F f) const {
  using R = std::invoke_result_t<F&, Connection&>;
  auto acquiring = acquire();
  auto lease = co_await std::move(acquiring);
  if (!lease) co_return std::unexpected(lease.error());
  auto op = lease->run(std::move(f));
  if constexpr (std::is_void_v<R>) {
    co_await std::move(op);
    co_return Result<void>{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace cv::sql
