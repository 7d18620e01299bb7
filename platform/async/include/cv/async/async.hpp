// Async building blocks for the whole program: tasks on a multi-threaded runtime, an async FIFO mutex,
// bounded channels, a set of cancellable background tasks and time limits.
//
// Threading model: the runtime is a set of event loops, one io_context per thread (runtime.hpp). Work
// that belongs together is put on one loop and stays there (next_loop picks a loop for new long-lived
// work), so its steps wake no other thread. Tasks spawned through TaskSet (and Runtime::block_on) run on a
// strand of their own, so a task never runs on two threads at once and its cancellation signal is emitted
// on that strand. Mutex and channel state is guarded by a std::mutex, so they may be shared by tasks on any
// loop; a hand-over to a coroutine on the finisher's own loop resumes it at once, any other goes through
// that loop's inbox (detail/inbox.hpp). Asio's cancellation signals are not thread-safe, so any coroutine
// that uses with_timeout or is cancelled must run on one loop or a strand: spawn detached coroutines
// through TaskSet, or with co_spawn on a strand or a single loop's executor.
//
// Cancellation: waits (Mutex::lock, Sender::send, Receiver::receive, with_timeout) honour the Asio
// cancellation slot of the awaiting coroutine; a cancelled wait throws boost::system::system_error with
// boost::asio::error::operation_aborted (the normal Asio behaviour for awaitables).
#pragma once

#include <cv/async/task.hpp>
#include <cv/async/runtime.hpp>
#include <cv/async/mutex.hpp>
#include <cv/async/channel.hpp>
#include <cv/async/task_set.hpp>
#include <cv/async/timeout.hpp>
