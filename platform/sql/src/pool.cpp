/*
 * Shares a bounded set of SQLite connections among coroutines and runs the blocking database work
 * on a fixed group of threads. An acquire takes an idle connection, reserves a place for a new
 * one, or queues a waiter with a timer; hand_out then checks or opens the connection on an SQL
 * thread and resumes the caller with a lease. When the last holder of the lease lets go, give_back
 * passes the connection to the oldest waiter or to the idle queue. One mutex guards the queues and
 * counts, and it is released before connections are closed or callers resumed.
 */
#include <cv/sql/pool.hpp>

#include <cv/async/hand_back.hpp>
#include <cv/log/log.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <list>
#include <mutex>

namespace asio = boost::asio;

namespace cv::sql {
namespace {

constexpr std::string_view kTarget = "cv::sql::pool";

// The SQL threads, shared by every pool of the process. Never destroyed: a pool
// may be released on one of these threads, and joining there would deadlock.
asio::thread_pool& workers() {
  static auto* pool = new asio::thread_pool(10);
  return *pool;
}

Error make_error(Error::Kind kind, std::string text) {
  Error e;
  e.kind = kind;
  e.message = std::move(text);
  return e;
}

using Clock = std::chrono::steady_clock;

using AcquireHandler = asio::any_completion_handler<void(Result<Lease>)>;
using RunHandler = asio::any_completion_handler<void(std::exception_ptr)>;

// Resumes the awaiting coroutine. A cancellation slot the operation used is cleared on the caller's side first.
template <class Erased>
struct Resume {
  std::unique_ptr<Erased> handler;  // boxed: Asio 1.81's any_completion_handler move assignment recurses forever
  asio::cancellation_slot slot;
  template <class... Result>
  void operator()(Result... result) {
    // Drops the cancel handler that start_acquire installed, and with it that handler's hold on
    // the waiter. Cancellation slots are not thread-safe, hence the caller's side.
    if (slot.is_connected()) slot.clear();
    std::move(*handler)(std::move(result)...);
  }
};

// The coroutine's hand-back: the SQL threads never touch its executor themselves.
template <class Erased, class Handler>
cv::async::HandBack<Resume<Erased>> hand_back_to(Handler handler, asio::cancellation_slot slot = {}) {
  // Read before the handler is moved into its box. A handler without an executor of its own falls
  // back to the SQL threads.
  cv::async::Executor ex = asio::get_associated_executor(handler, workers().get_executor());
  return {ex, Resume<Erased>{std::make_unique<Erased>(std::move(handler)), slot}};
}
using AcquireBack = cv::async::HandBack<Resume<AcquireHandler>>;

}  // namespace

namespace detail {

// One pending acquire. on_timeout and on_cancel test done under the mutex, so whichever comes too
// late leaves the waiter alone.
struct Waiter {
  std::optional<AcquireBack> back;  // the caller's handler, resumed on its own executor
  asio::cancellation_slot slot;
  std::optional<asio::steady_timer> timer;
  Clock::time_point started = Clock::now();
  bool done = false;
};

struct Idle {
  std::unique_ptr<Connection> conn;
  Clock::time_point last_used;
};

// Leases and posted hand-outs and give-backs hold the core strongly, timers and cancel handlers
// only weakly, so a pending wait does not keep the pool alive.
struct PoolCore : std::enable_shared_from_this<PoolCore> {
  explicit PoolCore(PoolOptions o) : options(std::move(o)), sweep(workers().get_executor()) {
    // Overrides the caller's setting, so the database file has to exist before the first acquire.
    options.connect.create = false;
  }
  ~PoolCore();

  PoolOptions options;
  std::mutex mu;
  std::deque<Idle> idle;                       // back = most recently returned
  std::list<std::shared_ptr<Waiter>> waiters;  // front = oldest
  std::size_t open = 0;                        // idle + leased + being opened
  bool closed = false;
  asio::steady_timer sweep;
  bool sweep_armed = false;

  void start_acquire(AcquireBack back, asio::cancellation_slot slot);
  void hand_out(std::unique_ptr<Connection> conn, std::shared_ptr<Waiter> w);
  void give_back(std::unique_ptr<Connection> conn);
  void serve_waiters();
  void complete(const std::shared_ptr<Waiter>& w, Result<Lease> r);
  void on_timeout(const std::shared_ptr<Waiter>& w);
  void on_cancel(const std::shared_ptr<Waiter>& w);
  void arm_sweep();
  void run_sweep();
  Result<std::unique_ptr<Connection>> open_connection() { return Connection::open(options.connect); }
};

// What a lease shares with its running jobs. The connection goes back when the last of them lets
// go, which may be a job and not the Lease.
struct Slot {
  std::shared_ptr<PoolCore> core;
  std::unique_ptr<Connection> conn;
  ~Slot() {
    if (core && conn) core->give_back(std::move(conn));
  }
};

// Takes no lock: once the last strong reference is gone, weak.lock() in the timer and cancel
// handlers yields null, so they cannot enter the core.
PoolCore::~PoolCore() {
  // Waiters keep no reference to the core, so they may still be queued here.
  std::list<std::shared_ptr<Waiter>> pending;
  pending.swap(waiters);
  for (auto& w : pending) {
    if (w->timer) w->timer->cancel();
    if (!w->done) {
      w->done = true;
      complete(w, std::unexpected(make_error(Error::Kind::PoolClosed, "attempted to acquire a connection on a closed pool")));
    }
  }
  if (!idle.empty()) {
    auto conns = std::make_shared<std::deque<Idle>>(std::move(idle));
    // Closing a connection can block, and the last owner may be letting go on an event-loop
    // thread.
    asio::post(workers(), [conns] { conns->clear(); });
  }
}

// Call it once per waiter and without holding mu, as it empties back. Only successful acquisitions
// can trigger the slow warning; the time covers queueing, checking and opening.
void PoolCore::complete(const std::shared_ptr<Waiter>& w, Result<Lease> r) {
  auto elapsed = Clock::now() - w->started;
  if (r && elapsed > options.slow_acquire_warning)
    cv::log::warn(kTarget, "slow connection acquisition: {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  auto back = std::move(*w->back);
  w->back.reset();
  std::move(back).complete(std::move(r));
}

void PoolCore::start_acquire(AcquireBack back, asio::cancellation_slot slot) {
  auto w = std::make_shared<Waiter>();
  w->back.emplace(std::move(back));
  std::unique_ptr<Connection> conn;
  bool open_new = false, queued = false;
  {
    // A newcomer may take an idle connection or a free place only while nobody is queued;
    // otherwise it would overtake older waiters.
    std::lock_guard lock(mu);
    if (closed) {
      w->done = true;
    } else if (waiters.empty() && !idle.empty()) {
      // Newest first, so surplus connections age at the front until the sweep takes them.
      conn = std::move(idle.back().conn);
      idle.pop_back();
      w->done = true;
    } else if (waiters.empty() && open < options.max_connections) {
      // Reserved before the connection is opened: with max_connections 1, a second acquire sees
      // open at 1 and queues instead of opening another.
      ++open;
      open_new = true;
      w->done = true;
    } else {
      w->slot = slot;
      // Set up with mu held: a timer that fires at once blocks in on_timeout until the waiter is
      // in the list, so the removal there finds it.
      w->timer.emplace(workers().get_executor(), options.acquire_timeout);
      std::weak_ptr<PoolCore> weak = shared_from_this();
      w->timer->async_wait([weak, w](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timeout(w);
      });
      if (w->slot.is_connected()) {
        w->slot.assign([weak, w](asio::cancellation_type) {
          if (auto self = weak.lock()) self->on_cancel(w);
        });
      }
      waiters.push_back(w);
      queued = true;
    }
  }
  if (queued) {
    // Needs mu released, since it locks the mutex itself.
    serve_waiters();  // in case room opened up without anyone serving the queue
    return;
  }
  if (!conn && !open_new) {
    complete(w, std::unexpected(make_error(Error::Kind::PoolClosed, "attempted to acquire a connection on a closed pool")));
    return;
  }
  // A null conn tells hand_out to open one in the place reserved above.
  auto self = shared_from_this();
  asio::post(workers(), [self, w, conn = std::move(conn)]() mutable { self->hand_out(std::move(conn), w); });
}

// On an SQL thread: checks (or opens) the connection and gives it to the waiter.
void PoolCore::hand_out(std::unique_ptr<Connection> conn, std::shared_ptr<Waiter> w) {
  // The caller has already counted this connection in open. One that is too old or fails the check
  // is closed here, and its replacement takes over the same place.
  if (conn && Clock::now() - conn->created_at() > options.max_lifetime) conn.reset();
  if (conn && options.test_before_acquire) {
    if (!conn->execute_script("SELECT 1") || conn->in_transaction()) conn.reset();
  }
  if (!conn) {
    auto opened = open_connection();
    if (!opened) {
      {
        std::lock_guard lock(mu);
        // Gives the place up so that serve_waiters can try again for the next waiter, who then
        // gets a connection or an error of its own without waiting for the time-out.
        --open;
      }
      complete(w, std::unexpected(opened.error()));
      serve_waiters();
      return;
    }
    conn = std::move(*opened);
  }
  arm_sweep();
  auto slot = std::make_shared<Slot>();
  // Keeps the core alive as long as the lease, so ~PoolCore cannot run while a connection is out.
  slot->core = shared_from_this();
  slot->conn = std::move(conn);
  complete(w, Lease(std::move(slot)));
}

// On any thread: the lease is gone. The rollback check blocks, so it runs on an SQL thread.
void PoolCore::give_back(std::unique_ptr<Connection> conn) {
  auto self = shared_from_this();
  asio::post(workers(), [self, conn = std::move(conn)]() mutable {
    if (conn->in_transaction()) {
      (void)conn->execute_script("ROLLBACK");
      // A connection whose transaction will not end is closed, so that the next user does not
      // inherit it.
      if (conn->in_transaction()) conn.reset();
    }
    std::shared_ptr<Waiter> next;
    bool drop = false;
    {
      std::lock_guard lock(self->mu);
      if (self->closed || !conn) {
        drop = true;
        --self->open;
      } else if (!self->waiters.empty()) {
        // Passed on without becoming idle, so a new acquire cannot grab it first; open stays the
        // same.
        next = self->waiters.front();
        self->waiters.pop_front();
        next->done = true;
      } else {
        self->idle.push_back(Idle{std::move(conn), Clock::now()});
      }
    }
    if (drop) {
      // The place given up above may let a waiter open a fresh connection.
      conn.reset();
      self->serve_waiters();
      return;
    }
    if (next) {
      if (next->timer) next->timer->cancel();
      self->hand_out(std::move(conn), std::move(next));
    }
  });
}

// Opens connections for queued waiters while there is room (after a failed open or a dropped connection).
void PoolCore::serve_waiters() {
  // Each pass pairs one waiter with an idle connection or a new place. With max_connections 3, one
  // lease out, none idle and four waiting, open goes from 1 to 2 to 3, two waiters are served and
  // the third pass returns.
  for (;;) {
    std::shared_ptr<Waiter> w;
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mu);
      if (waiters.empty() || closed) return;
      if (!idle.empty()) {
        conn = std::move(idle.back().conn);
        idle.pop_back();
      } else if (open < options.max_connections) {
        ++open;
      } else {
        return;
      }
      w = waiters.front();
      waiters.pop_front();
      w->done = true;
    }
    // The timer's handler holds w and w holds the timer; cancelling ends that cycle early.
    if (w->timer) w->timer->cancel();
    auto self = shared_from_this();
    asio::post(workers(), [self, w, conn = std::move(conn)]() mutable { self->hand_out(std::move(conn), w); });
  }
}

// If a connection was assigned just as the timer fired, done is already set and the caller gets
// that result, not a time-out.
void PoolCore::on_timeout(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lock(mu);
    if (w->done) return;
    w->done = true;
    waiters.remove(w);
  }
  complete(w, std::unexpected(make_error(Error::Kind::PoolTimeout, "pool timed out while waiting for an open connection")));
}

// Reached through the caller's cancellation slot. A waiter that is already being served is not
// cancelled; its result still arrives.
void PoolCore::on_cancel(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lock(mu);
    if (w->done) return;
    w->done = true;
    waiters.remove(w);
  }
  if (w->timer) w->timer->cancel();
  complete(w, std::unexpected(make_error(Error::Kind::Cancelled, "the wait for a connection was cancelled")));
}

// sweep_armed keeps a single wait pending; setting a new expiry would cancel the earlier one.
void PoolCore::arm_sweep() {
  {
    std::lock_guard lock(mu);
    if (sweep_armed || closed) return;
    sweep_armed = true;
  }
  // An idle time-out of 10 minutes gives the 60 s maximum; 200 ms gives 20 ms, raised to 100 ms. A
  // connection can outlive its time-out by about one period.
  auto period = std::clamp(options.idle_timeout / 10, std::chrono::milliseconds(100), std::chrono::milliseconds(60'000));
  sweep.expires_after(period);
  std::weak_ptr<PoolCore> weak = shared_from_this();
  sweep.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->run_sweep();
  });
}

// Closes connections idle past the idle time-out or older than the lifetime; no minimum is kept.
void PoolCore::run_sweep() {
  // Filled under the lock but closed after it, so slow closes do not hold up other callers.
  std::vector<std::unique_ptr<Connection>> expired;
  bool again;
  {
    std::lock_guard lock(mu);
    sweep_armed = false;
    auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - it->last_used > options.idle_timeout || now - it->conn->created_at() > options.max_lifetime) {
        expired.push_back(std::move(it->conn));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
    // Leased connections also keep the sweep going, since they may become idle later. At open 0 it
    // stops until hand_out arms it again.
    again = open > 0 && !closed;
  }
  expired.clear();
  if (again) arm_sweep();
}

}  // namespace detail

Pool Pool::create(PoolOptions options) {
  Pool p;
  // The core has to be owned by a shared_ptr, because its methods call shared_from_this.
  p.core_ = std::make_shared<detail::PoolCore>(std::move(options));
  return p;
}

// Plain functions returning the awaitable: g++ 12 destroys captures of a
// temporary initiation object twice when it sits inside a coroutine's co_await.
Task<Result<Lease>> Pool::acquire() const {
  auto core = core_;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Lease>)>(
      [core](auto handler) {
        // Fetched before the handler is moved from on the next line.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto back = hand_back_to<AcquireHandler>(std::move(handler), slot);
        if (!core) {
          std::move(back).complete(Result<Lease>(std::unexpected(make_error(Error::Kind::PoolClosed, "no pool"))));
          return;
        }
        core->start_acquire(std::move(back), slot);
      },
      asio::use_awaitable);
}

// Leased connections stay usable; give_back closes them on return because closed is set. A second
// call finds both lists empty.
void Pool::close() const {
  if (!core_) return;
  std::deque<detail::Idle> idle;
  std::list<std::shared_ptr<detail::Waiter>> pending;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    idle.swap(core_->idle);
    // After the swap, idle holds the removed connections, so its size is what open has to lose.
    core_->open -= idle.size();
    pending.swap(core_->waiters);
  }
  for (auto& w : pending) {
    w->done = true;
    if (w->timer) w->timer->cancel();
    core_->complete(w, std::unexpected(make_error(Error::Kind::PoolClosed, "attempted to acquire a connection on a closed pool")));
  }
  if (!idle.empty()) {
    auto conns = std::make_shared<std::deque<detail::Idle>>(std::move(idle));
    asio::post(workers(), [conns] { conns->clear(); });
  }
}

Pool::Stats Pool::stats() const {
  Stats s;
  if (!core_) return s;
  // One lock for all three counts keeps them consistent. open minus idle covers leased connections
  // and those being checked or opened.
  std::lock_guard lock(core_->mu);
  s.open = core_->open;
  s.idle = core_->idle.size();
  s.waiting = core_->waiters.size();
  return s;
}

// Jobs share the ten SQL threads with hand_out and give_back, so long ones can delay every pool.
// What a job throws is carried back to the awaiting caller.
Task<void> run_blocking_erased(std::move_only_function<void()> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [job = std::move(job)](auto handler) mutable {
        asio::post(workers(), [job = std::move(job), back = hand_back_to<RunHandler>(std::move(handler))]() mutable {
          std::exception_ptr ep;
          try {
            job();
          } catch (...) {
            ep = std::current_exception();
          }
          // Destroys the job's captures on this thread before the caller resumes.
          job = nullptr;
          std::move(back).complete(ep);
        });
      },
      asio::use_awaitable);
}

Task<void> Lease::run_erased(std::move_only_function<void(Connection&)> job) {
  // The copy keeps the connection leased until the job ends, even if the Lease goes first. An
  // empty lease throws at the call itself, not at co_await.
  auto slot = slot_;
  if (!slot) throw std::logic_error("run on an empty lease");
  // void(std::exception_ptr): the awaitable rethrows what the job threw.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [slot, job = std::move(job)](auto handler) mutable {
        asio::post(workers(), [slot, job = std::move(job), back = hand_back_to<RunHandler>(std::move(handler))]() mutable {
          std::exception_ptr ep;
          try {
            job(*slot->conn);
          } catch (...) {
            ep = std::current_exception();
          }
          // The job's captures (and with them the slot) go before the caller resumes.
          job = nullptr;
          slot.reset();
          std::move(back).complete(ep);
        });
      },
      asio::use_awaitable);
}

}  // namespace cv::sql
