/*
 * Exercises the coroutine primitives in two ways. Queue order is checked on a single-threaded
 * context that the test polls by hand, so that each settle() takes the tasks as far as they can go
 * and the state in between can be asserted. Exclusion, timeouts and teardown run on real runtime
 * threads, where promises, latches and channels tell the test how far a task has come. The last
 * cases also record on which thread a parked handler is destroyed.
 */
#include <cv/async/async.hpp>
#include <cv/async/hand_back.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cv::async::Task;

namespace {

// Bounds waits on other threads, so that a hang there shows as a failed assertion.
constexpr auto kDeadline = 30s;

// Single-threaded context: spawn order is queue order, so FIFO behaviour is observable exactly.
struct Loop {
  asio::io_context ctx;
  void spawn(Task<void> t) { asio::co_spawn(ctx, std::move(t), asio::detached); }
  // A context that ran out of work is stopped and would run nothing more without restart(). poll()
  // then runs ready handlers until none is left, without blocking.
  void settle() { ctx.restart(), ctx.poll(); }
};

// Every await here takes named values only: g++ 12 mishandles temporaries (an executor, a task handed to
// with_timeout) built inside a co_await expression.
Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Yields once, resuming through the coroutine's executor.
Task<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  // A post, not a dispatch: handlers already queued get their turn before this coroutine goes on.
  co_await asio::post(ex, asio::use_awaitable);
}

// ---------- Mutex ----------

TEST(Mutex, WaitersAcquireInArrivalOrder) {
  Loop loop;
  cv::async::Mutex mutex(loop.ctx.get_executor());
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  std::vector<int> order;
  // The coroutine lambdas take their state as parameters, not captures: the closure is a temporary
  // that dies while the coroutine is still suspended, whereas parameters live in its frame.
  for (int i = 0; i < 5; ++i)
    loop.spawn([](cv::async::Mutex& m, std::vector<int>& out, int i) -> Task<void> {
      auto g = co_await m.lock();
      out.push_back(i);
      co_await yield_once();  // held across a suspension
    }(mutex, order, i));
  // All five tasks run up to lock() and queue there, because first holds the mutex.
  loop.settle();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(mutex.try_lock());
  // Hands the lock to task 0. Each guard passes it on when its task's frame ends, so one settle()
  // runs the whole chain.
  first.reset();
  loop.settle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The last guard found no waiter left and freed the mutex.
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Mutex, CancelledWaiterLeavesTheQueue) {
  Loop loop;
  cv::async::Mutex mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal cancel;
  std::string cancelled_outcome;
  asio::co_spawn(loop.ctx,
                 [](cv::async::Mutex& m, std::string& out) -> Task<void> {
                   try {
                     auto g = co_await m.lock();
                     out = "acquired";
                   } catch (const boost::system::system_error& e) {
                     out = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
                   }
                 }(mutex, cancelled_outcome),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  bool second_acquired = false;
  loop.spawn([](cv::async::Mutex& m, bool& out) -> Task<void> {
    auto g = co_await m.lock();
    out = true;
  }(mutex, second_acquired));
  // Both tasks are queued after this, the one to be cancelled in front.
  loop.settle();
  // Emitted from the test's thread, which is also the only one that runs the context, so it cannot
  // race the task.
  cancel.emit(asio::cancellation_type::terminal);
  loop.settle();
  EXPECT_EQ(cancelled_outcome, "aborted");
  held.reset();  // must go to the second waiter, not to the cancelled one
  loop.settle();
  EXPECT_TRUE(second_acquired);
  // The second task's guard went with its frame, so the mutex is free again.
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Mutex, ExcludesAcrossRuntimeThreads) {
  cv::async::Runtime rt(4);
  cv::async::Mutex mutex(rt.executor());
  // Plain ints changed from several threads: only the mutex keeps these accesses apart and makes
  // one holder's writes visible to the next.
  int inside = 0, overlaps = 0, total = 0;
  constexpr int kTasks = 16, kRounds = 50;
  auto all = rt.block_on([](cv::async::Runtime& rt, cv::async::Mutex& m, int& inside, int& overlaps, int& total) -> Task<int> {
    // Room for one message from every task, so no task waits in its final send.
    auto [tx, rx] = cv::async::make_channel<int>(rt.executor(), kTasks);
    // Each task gets a strand on the next loop in turn: 16 tasks over 4 loops make four to a loop,
    // so the lock is contended both within a thread and between threads.
    for (int t = 0; t < kTasks; ++t)
      asio::co_spawn(asio::make_strand(cv::async::next_loop(rt.executor())),
                     [](cv::async::Mutex& m, int& inside, int& overlaps, int& total, cv::async::Sender<int> done) -> Task<void> {
                       for (int r = 0; r < kRounds; ++r) {
                         auto g = co_await m.lock();
                         // The yield below comes between the increment and the decrement, so a
                         // second task let in by mistake would find inside at 1 and raise it to 2.
                         if (++inside != 1) ++overlaps;
                         co_await yield_once();
                         ++total;
                         --inside;
                       }
                       co_await done.send(1);
                     }(m, inside, overlaps, total, tx),
                     asio::detached);
    // Drops this coroutine's own sender. The receive loop ends when the last sender is gone, so
    // with this one alive it would wait forever.
    tx = {};
    int finished = 0;
    while (auto v = co_await rx.receive()) finished += *v;
    co_return finished;
  }(rt, mutex, inside, overlaps, total));
  EXPECT_EQ(all, kTasks);
  EXPECT_EQ(overlaps, 0);
  // 16 tasks of 50 rounds each give 800; a lost update would leave less.
  EXPECT_EQ(total, kTasks * kRounds);
}

// ---------- Channel ----------

TEST(Channel, SendWaitsWhileFullAndResumesWhenASlotFrees) {
  Loop loop;
  auto [tx, rx] = cv::async::make_channel<int>(loop.ctx.get_executor(), 2);
  int sent = 0;
  loop.spawn([](cv::async::Sender<int> tx, int& sent) -> Task<void> {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(co_await tx.send(i));
      sent = i;
    }
  }(tx, sent));
  loop.settle();
  EXPECT_EQ(sent, 2) << "the third send must wait for room";
  // The refused 99 must not turn up in the values received below.
  EXPECT_FALSE(tx.try_send(99));
  std::vector<int> got;
  loop.spawn([](cv::async::Receiver<int>& rx, std::vector<int>& got) -> Task<void> {
    auto v = co_await rx.receive();
    got.push_back(*v);
  }(rx, got));
  // Taking 1 frees a slot, which lets the waiting send of 3 complete; 2 and 3 are then left for
  // try_receive().
  loop.settle();
  EXPECT_EQ(sent, 3);
  while (auto v = rx.try_receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, EndsAfterDrainingWhenTheLastSenderGoes) {
  Loop loop;
  auto [tx, rx] = cv::async::make_channel<std::string>(loop.ctx.get_executor(), 8);
  std::vector<std::string> got;
  bool ended = false;
  loop.spawn([](cv::async::Receiver<std::string>& rx, std::vector<std::string>& got, bool& ended) -> Task<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
    ended = true;
  }(rx, got, ended));
  {
    auto clone = tx;
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(clone.try_send("b"));
    tx = {};  // one producer left
    loop.settle();
    // "a" and "b" have been taken and the receiver is parked again, but the clone still counts as
    // a producer.
    EXPECT_FALSE(ended);
    // Sent right before the clone dies, so the value and the end of the channel are both pending
    // when the receiver next runs; the value must come first.
    EXPECT_TRUE(clone.try_send("c"));
  }  // the last producer goes while the receiver is parked
  loop.settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  struct Case {
    const char* name;
    std::function<void(cv::async::Receiver<int>&)> end;
  };
  // The second case moves the receiver into a local, whose destructor runs as the lambda returns.
  const std::vector<Case> cases{
      {"closed", [](cv::async::Receiver<int>& rx) { rx.close(); }},
      {"destroyed", [](cv::async::Receiver<int>& rx) { auto gone = std::move(rx); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto [tx, rx] = cv::async::make_channel<int>(loop.ctx.get_executor(), 1);
    std::vector<bool> results;
    loop.spawn([](cv::async::Sender<int> tx, std::vector<bool>& results) -> Task<void> {
      results.push_back(co_await tx.send(1));
      results.push_back(co_await tx.send(2));  // waits: full
    }(tx, results));
    loop.settle();
    ASSERT_EQ(results, (std::vector<bool>{true}));
    c.end(rx);
    loop.settle();
    EXPECT_EQ(results, (std::vector<bool>{true, false})) << "the waiting sender is released with false";
    // A send begun after the receiver has gone must report false as well, not only one that was
    // already waiting.
    loop.spawn([](cv::async::Sender<int> tx, std::vector<bool>& results) -> Task<void> {
      results.push_back(co_await tx.send(3));
    }(tx, results));
    loop.settle();
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST(Channel, CancelledSenderLeavesTheQueue) {
  Loop loop;
  auto [tx, rx] = cv::async::make_channel<int>(loop.ctx.get_executor(), 1);
  // Takes the only slot, so both senders below have to queue.
  ASSERT_TRUE(tx.try_send(1));
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(loop.ctx,
                 [](cv::async::Sender<int> tx, bool& aborted) -> Task<void> {
                   try {
                     co_await tx.send(2);
                   } catch (const boost::system::system_error& e) {
                     aborted = e.code() == asio::error::operation_aborted;
                   }
                 }(tx, aborted),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  loop.spawn([](cv::async::Sender<int> tx) -> Task<void> { co_await tx.send(3); }(tx));
  loop.settle();
  cancel.emit(asio::cancellation_type::terminal);
  loop.settle();
  EXPECT_TRUE(aborted);
  // The task sending 3 has its own copy of the sender, so the channel stays open until that value
  // is in and the task has ended.
  tx = {};
  std::vector<int> got;
  loop.spawn([](cv::async::Receiver<int>& rx, std::vector<int>& got) -> Task<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
  }(rx, got));
  loop.settle();
  // The 2 left the queue together with its cancelled sender and did not hold up the 3 behind it.
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

// ---------- TaskSet ----------

// A task that blocks in `wait` and reports how its wait ended.
using Blocker = std::function<Task<void>(cv::async::Executor)>;

TEST(TaskSet, CancelsBlockedTasks) {
  cv::async::Runtime rt(4);
  // keep_tx stays alive and sends nothing, so the receive case can end only by cancellation; the
  // held guard below does the same for the mutex case.
  auto [keep_tx, keep_rx] = cv::async::make_channel<int>(rt.executor(), 1);
  cv::async::Mutex held_mutex;
  auto held = held_mutex.try_lock();
  struct Case {
    const char* name;
    Blocker wait;
  };
  const std::vector<Case> cases{
      {"timer", [](cv::async::Executor) -> Task<void> { co_await sleep_for(1h); }},
      {"receive", [&](cv::async::Executor) -> Task<void> { co_await keep_rx.receive(); }},
      {"mutex", [&](cv::async::Executor) -> Task<void> { co_await held_mutex.lock(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> outcome;
    std::promise<void> started;
    auto reported = outcome.get_future();
    {
      cv::async::TaskSet set(rt.executor());
      // The Blocker is copied into this coroutine's frame. The coroutine it returns refers to the
      // closure inside it, so the closure has to live as long as the wait.
      set.spawn([](Blocker wait, cv::async::Executor ex, std::promise<std::string>& out,
                   std::promise<void>& started) -> Task<void> {
        try {
          // Signalling before the wait loses nothing: the set posts its cancellation to this
          // task's strand, where it can run only after the current handler has suspended inside
          // wait().
          started.set_value();
          co_await wait(ex);
          out.set_value("finished");
        } catch (const boost::system::system_error& e) {
          out.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
          throw;  // must not escape the set
        }
      }(c.wait, rt.executor(), outcome, started));
      ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
    }
    // The set was destroyed at the end of the block, which posts the cancellation without waiting
    // for it, so the outcome is awaited here.
    ASSERT_EQ(reported.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(reported.get(), "aborted");
  }
}

TEST(TaskSet, FinishedAndFailingTasksLeaveTheSet) {
  cv::async::Runtime rt(2);
  cv::async::TaskSet set(rt.executor());
  auto [tx, rx] = cv::async::make_channel<int>(rt.executor(), 4);
  set.spawn([](cv::async::Sender<int> tx) -> Task<void> {
    co_await tx.send(1);
  }(tx));
  set.spawn([](cv::async::Sender<int> tx) -> Task<void> {
    co_await tx.send(2);
    // Thrown after the value has gone out: the sum still counts the 2, and the task must leave the
    // set just as one that ended normally.
    throw std::runtime_error("boom");
  }(tx));
  // With the test's own sender gone, the channel ends as soon as both tasks have dropped theirs.
  tx = {};
  auto sum = rt.block_on([](cv::async::Receiver<int>& rx) -> Task<int> {
    int s = 0;
    while (auto v = co_await rx.receive()) s += *v;
    co_return s;
  }(rx));
  EXPECT_EQ(sum, 3);
  // The channel ended, so both tasks have let go of their senders; they leave the set right after.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (set.size() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(set.size(), 0u);
}

// ---------- with_timeout and Runtime ----------

TEST(WithTimeout, ExpiryCancelsTheInnerWork) {
  cv::async::Runtime rt(2);
  bool inner_aborted = false;
  auto r = rt.block_on([](bool& inner_aborted) -> Task<std::optional<int>> {
    auto slow = [](bool& aborted) -> Task<int> {
      try {
        co_await sleep_for(1h);
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
        // The abort ends the inner task, yet the caller sees the expiry as an empty optional and
        // not as this error.
        throw;
      }
      co_return 1;
    };
    auto op = slow(inner_aborted);
    std::chrono::milliseconds limit = 20ms;
    co_return co_await cv::async::with_timeout(std::move(op), limit);
  }(inner_aborted));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(inner_aborted) << "the inner task has unwound before with_timeout returns";
}

TEST(WithTimeout, ValueAndErrorOfTheInnerTaskComeThrough) {
  cv::async::Runtime rt(2);
  auto value = rt.block_on([]() -> Task<std::optional<std::string>> {
    auto quick = []() -> Task<std::string> { co_return std::string("done"); };
    auto op = quick();
    std::chrono::milliseconds limit = 1h;
    co_return co_await cv::async::with_timeout(std::move(op), limit);
  }());
  // Compares the optional itself with the text, so an empty one fails the check instead of being
  // dereferenced.
  EXPECT_EQ(value, "done");
  // A Task<void> has no value to return, so the result is a bool: true when the task ended within
  // the limit.
  auto in_time = rt.block_on([]() -> Task<bool> {
    auto quick = []() -> Task<void> { co_return; };
    auto op = quick();
    std::chrono::milliseconds limit = 1h;
    co_return co_await cv::async::with_timeout(std::move(op), limit);
  }());
  EXPECT_TRUE(in_time);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(rt.block_on([]() -> Task<std::optional<int>> {
                 auto failing = []() -> Task<int> {
                   throw std::runtime_error("inner");
                   // Never reached, but it makes the lambda a coroutine. Without a co_ keyword the
                   // throw would happen in the call failing() and not inside the awaited task.
                   co_return 0;
                 };
                 auto op = failing();
                 std::chrono::milliseconds limit = 1h;
                 co_return co_await cv::async::with_timeout(std::move(op), limit);
               }()),
               std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h) << "the error does not wait for the limit";
}

}  // namespace

namespace {

// Work on one loop always runs on that loop's thread; new work is spread over every loop in turn; an
// executor outside any runtime keeps its own io_context.
TEST(Runtime, EachLoopKeepsOneThreadAndNewWorkGoesRoundTheLoops) {
  cv::async::Runtime rt(3);
  // Blocks until the posted handler has run, so the references it captures are alive when it does.
  // Called from the loop's own thread it would wait for itself.
  auto thread_of = [](const cv::async::Executor& ex) {
    std::promise<std::thread::id> ran;
    asio::post(ex, [&] { ran.set_value(std::this_thread::get_id()); });
    return ran.get_future().get();
  };
  std::vector<cv::async::Executor> picked;
  // next_loop() has to look through the strand to find the runtime. Six picks over three loops
  // give loops 0, 1, 2, 0, 1, 2, so pick i and pick i + 3 must agree.
  for (int i = 0; i < 6; ++i) picked.push_back(cv::async::next_loop(asio::make_strand(rt.executor())));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    threads.insert(thread_of(picked[i]));
    EXPECT_EQ(thread_of(picked[i]), thread_of(picked[i + 3])) << "the same loop comes round again";
    EXPECT_EQ(thread_of(picked[i]), thread_of(asio::make_strand(picked[i]))) << "a strand stays on its loop";
    EXPECT_EQ(thread_of(cv::async::loop_of(asio::make_strand(picked[i]))), thread_of(picked[i]));
  }
  EXPECT_EQ(threads.size(), 3u);

  asio::io_context own;
  auto alone = cv::async::next_loop(own.get_executor());
  // No runtime has registered siblings with this context, so next_loop() returns the executor it
  // was given.
  EXPECT_TRUE(&asio::query(alone, asio::execution::context) == &own);
}

// Suspended tasks are destroyed with the runtime, also those parked on a mutex or a channel whose other end
// outlives the runtime; the objects they held are released on the way out.
TEST(Runtime, DestroysSuspendedTasksCleanly) {
  // The mutex and both channels are declared outside the runtime's block, so they are still there
  // to be inspected once the runtime has gone.
  cv::async::Mutex mutex;
  auto idle = cv::async::make_channel<std::string>(cv::async::Executor{}, 1);
  auto full = cv::async::make_channel<std::string>(cv::async::Executor{}, 1);
  // Fills the single slot, so the task's send below has to wait.
  ASSERT_TRUE(full.tx.try_send("first"));
  {
    cv::async::Runtime rt(2);
    std::promise<void> holding;
    asio::co_spawn(rt.executor(),
                   [](cv::async::Mutex& m, std::promise<void>& holding) -> Task<void> {
                     auto g = co_await m.lock();
                     // Set only once the mutex is owned, so that the lock() calls of the tasks
                     // below are sure to queue.
                     holding.set_value();
                     co_await sleep_for(1h);
                   }(mutex, holding),
                   asio::detached);
    ASSERT_EQ(holding.get_future().wait_for(kDeadline), std::future_status::ready);
    // Each task parks right after counting down, without a suspension in between; stopping the runtime
    // lets the handler in progress finish, so all four are parked when the runtime goes.
    std::latch about_to_park(5);
    // Three lock waiters, one receiver and one sender make up the latch's five counts.
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(rt.executor(),
                     [](cv::async::Mutex& m, std::latch& ready) -> Task<void> {
                       ready.count_down();
                       auto g = co_await m.lock();
                       co_await sleep_for(1h);
                     }(mutex, about_to_park),
                     asio::detached);
    asio::co_spawn(rt.executor(),
                   [](cv::async::Receiver<std::string> rx, std::latch& ready) -> Task<void> {
                     ready.count_down();
                     co_await rx.receive();
                   }(std::move(idle.rx), about_to_park),
                   asio::detached);
    asio::co_spawn(rt.executor(),
                   [](cv::async::Sender<std::string> tx, std::latch& ready) -> Task<void> {
                     std::string second = "second";
                     ready.count_down();
                     co_await tx.send(std::move(second));
                   }(full.tx, about_to_park),
                   asio::detached);
    about_to_park.wait();
    // Parked tasks do not occupy the loop's thread, so new work still runs beside them.
    EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
  }
  // The runtime closes its inboxes first, which takes the waiters off the mutex's queue. The
  // holder's frame dies later, when its loop is shut down, so its guard finds nobody to hand the
  // lock to and frees it.
  EXPECT_TRUE(mutex.try_lock().has_value()) << "no lock is left with a destroyed task";
  EXPECT_TRUE(idle.tx.is_closed()) << "the parked receiver was destroyed with its task";
  EXPECT_EQ(full.rx.try_receive(), "first");
  EXPECT_FALSE(full.rx.try_receive()) << "the destroyed sender's value was not delivered";
  EXPECT_TRUE(full.tx.try_send("third")) << "the destroyed sender left the queue";
}

// ---------- HandBack ----------

// Records the thread its handler is destroyed on: a handler (a coroutine frame) belongs to its loop's side.
struct Traced {
  // Shared with the handler, so the test can read both results after the handler has been
  // destroyed.
  std::shared_ptr<std::thread::id> destroyed_on = std::make_shared<std::thread::id>();
  std::shared_ptr<int> got = std::make_shared<int>(0);
  struct Handler {
    std::shared_ptr<std::thread::id> destroyed_on;
    std::shared_ptr<int> got;
    // Declaring the move constructor removes the copy constructor, so just one handler at a time
    // holds the pointers.
    Handler(Handler&&) = default;
    Handler(std::shared_ptr<std::thread::id> d, std::shared_ptr<int> g) : destroyed_on(std::move(d)), got(std::move(g)) {}
    ~Handler() {
      // Moving empties the source's pointer, so the shells left behind by moves record nothing and
      // only the handler that still holds the state writes its thread.
      if (destroyed_on) *destroyed_on = std::this_thread::get_id();
    }
    void operator()(int v) { *got = v; }
  };
  Handler handler() { return Handler(destroyed_on, got); }
};

TEST(HandBack, ResultsRunOnTheLoopAndDroppedHandlersDieThere) {
  struct Case {
    const char* name;
    bool complete;
    int want;
  };
  for (const auto& c : {Case{"completed", true, 42}, Case{"dropped unfinished", false, 0}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Traced t;
    std::thread worker;
    asio::post(ctx, [&] {
      cv::async::HandBack back(ctx.get_executor(), t.handler());
      worker = std::thread([back = std::move(back), complete = c.complete]() mutable {
        // If this is skipped, the HandBack dies unfinished with the closure on the worker's
        // thread, and its handler has to get back to the loop to be destroyed.
        if (complete) std::move(back).complete(42);
      });
    });
    ctx.run();  // the hand-back's tracked work keeps it running until the handler has gone
    worker.join();
    EXPECT_EQ(*t.got, c.want);
    // This thread called run(), so it is the loop's thread here.
    EXPECT_EQ(*t.destroyed_on, std::this_thread::get_id());
  }
}

TEST(HandBack, AResultAfterTheContextIsGoneIsDroppedAndTheHandlerWentWithTheContext) {
  Traced t;
  std::optional<cv::async::HandBack<Traced::Handler>> back;
  {
    asio::io_context ctx;
    asio::post(ctx, [&] { back.emplace(ctx.get_executor(), t.handler()); });
    // poll() runs the posted handler and returns. run() would block, since the unfinished
    // hand-back counts as outstanding work.
    ctx.poll();
  }
  // Checked before complete() is called: the handler has already died with the context, on the
  // thread that destroyed it.
  EXPECT_EQ(*t.destroyed_on, std::this_thread::get_id());
  std::thread([&] { std::move(*back).complete(7); }).join();
  EXPECT_EQ(*t.got, 0);
}

// A thread of its own, standing in for an SQL thread: it is given one job from a loop and runs it when told.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    // The thread waits first for a job and then for the go. If no job was given, an empty one is
    // supplied here, because the join below would otherwise never return. The exchange keeps the
    // promise from being set twice, which would throw.
    if (!given_.exchange(true)) job_.set_value([] {});
    go();
    thread_.join();
  }
  void give(std::move_only_function<void()> job) {
    given_ = true;
    job_.set_value(std::move(job));
  }
  // Runs the job on the worker and returns once it has finished there.
  void run_job() {
    go();
    // get_future() may be called only once on a promise, so a Worker can run its job a single
    // time.
    done_.get_future().wait();
  }

 private:
  // Both run_job() and the destructor come here, and a second set_value() would throw, hence the
  // once flag.
  void go() { std::call_once(went_, [&] { go_.set_value(); }); }
  std::promise<std::move_only_function<void()>> job_;
  std::promise<void> go_, done_;
  std::once_flag went_;
  std::atomic<bool> given_{false};
  // Declared last: members are initialised in order, and the thread uses the promises as soon as
  // it starts.
  std::thread thread_{[this] {
    auto job = job_.get_future().get();
    go_.get_future().wait();
    job();
    // Destroys the job with all it captured on this thread before done_ is set, so a hand-back
    // inside it is gone when run_job() returns.
    job = nullptr;
    done_.set_value();
  }};
};

// A result the worker hands back from its own thread.
Task<int> result_from(Worker& worker) {
  auto initiation = [&worker](auto handler) {
    // Read first, because the next statement moves the handler away.
    cv::async::Executor ex = asio::get_associated_executor(handler);
    worker.give([back = cv::async::HandBack(ex, std::move(handler))]() mutable { std::move(back).complete(1); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(std::move(initiation),
                                                                                     asio::use_awaitable);
}

// A loop has handed back results, from another thread and from a waiter, before a strand is first made on it.
// A coroutine on that strand waits for a result from the worker when the runtime stops; the result comes
// while the runtime ends (the strand's shut-down destroys a handler queued on it, which lets the worker go).
// The coroutine dies on the runtime's side, and nothing of the ending runtime waits for itself.
TEST(Runtime, AResultArrivingWhileTheRuntimeEndsDiesOnTheRuntimesSide) {
  // What one case works with: the worker, a lock the test holds, and a latch counted down right before the
  // coroutine parks.
  struct Scene {
    Worker worker;
    cv::async::Mutex mutex;
    // Has to follow mutex, from which it is initialised. It is taken from the start, so a
    // coroutine that calls lock() must wait.
    std::optional<cv::async::Mutex::Guard> held = mutex.try_lock();
    std::latch ready{1};
  };
  struct Case {
    const char* name;
    std::function<Task<void>(Scene&)> wait;  // parks the coroutine on something the worker finishes
  };
  const std::vector<Case> cases{
      {"a hand-back",
       [](Scene& s) -> Task<void> {
         // The count may come before the worker has its job: the test then calls stop(), which
         // joins the loop's thread only after this handler has gone on to park.
         s.ready.count_down();
         co_await result_from(s.worker);
       }},
      {"a waiter",
       [](Scene& s) -> Task<void> {
         // The guard moves into the worker's job, so the unlock that would resume this coroutine
         // comes from the worker's thread. The optional keeps an emptied guard.
         s.worker.give([g = std::move(*s.held)]() mutable { g.unlock(); });
         s.ready.count_down();
         auto g = co_await s.mutex.lock();
       }},
      {"a hand-back whose unwinding drops another",
       [](Scene& s) -> Task<void> {
         auto ex = co_await asio::this_coro::executor;
         // Lives in the coroutine's frame, so destroying the frame drops a second hand-back while
         // the first is still being torn down.
         cv::async::HandBack other(ex, std::move_only_function<void()>([] {}));
         s.ready.count_down();
         co_await result_from(s.worker);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Traced t;
    // Held by pointer so that the test can end the runtime at a chosen point while scene and t,
    // declared before it, are still alive.
    auto rt = std::make_unique<cv::async::Runtime>(1);
    auto loop = rt->executor();
    cv::async::Mutex warm_up;
    std::promise<void> warmed_up;
    asio::co_spawn(
        loop,
        [](cv::async::Mutex& m, std::promise<void>& done) -> Task<void> {
          auto ex = co_await asio::this_coro::executor;
          { cv::async::HandBack dropped(ex, std::move_only_function<void()>([] {})); }
          // Released when this task's frame ends. By then the other task has parked, so the lock
          // is handed to it through the waiter.
          auto held = m.try_lock();
          asio::co_spawn(ex,
                         [](cv::async::Mutex& m, std::promise<void>& done) -> Task<void> {
                           auto g = co_await m.lock();
                           done.set_value();
                         }(m, done),
                         asio::detached);
          co_await yield_once();  // the other task parks first
        }(warm_up, warmed_up),
        asio::detached);
    ASSERT_EQ(warmed_up.get_future().wait_for(kDeadline), std::future_status::ready);
    {
      auto strand = asio::make_strand(loop);  // its copies go before the runtime
      // The mark is a parameter and so part of the coroutine's frame: its destructor records the
      // thread the frame died on, and a 1 in got would mean that the wait had returned.
      asio::co_spawn(strand,
                     [](const Case& c, Scene& s, Traced::Handler mark) -> Task<void> {
                       co_await c.wait(s);
                       mark(1);
                     }(c, scene, t.handler()),
                     asio::detached);
      scene.ready.wait();
      rt->stop();  // the coroutine is parked once the handler in progress has finished
      struct LetTheWorkerGo {
        Worker& worker;
        // Returns only when the worker has finished its job, so the result arrives in the middle
        // of the shut-down and not after it. Should the shut-down hold a lock that the worker
        // needs, the test would hang here.
        ~LetTheWorkerGo() { worker.run_job(); }
      };
      // The loop has already stopped, so this handler is never run, only destroyed. The shared_ptr
      // makes the destructor's work happen once, however often the handler is moved on its way
      // into the queue.
      asio::post(strand, [go = std::make_shared<LetTheWorkerGo>(scene.worker)] {});
    }
    // The parked coroutine, the handler queued on the strand and the worker's job all come to
    // their end within this call.
    rt.reset();
    EXPECT_EQ(*t.got, 0);
    EXPECT_EQ(*t.destroyed_on, std::this_thread::get_id()) << "the coroutine died on the worker's thread";
    // In the hand-back cases the test still holds the lock and gives it up here. In the waiter
    // case the guard went to the worker, which has already unlocked it, so this releases nothing.
    scene.held.reset();
    EXPECT_TRUE(scene.mutex.try_lock()) << "no lock is left with the dead coroutine";
  }
}

}  // namespace
