/*
 * Runs background coroutines, each on a strand of its own, and keeps a registry of those still
 * running so that they can be cancelled together. A spawn enters the task before starting it, and
 * its completion handler takes the entry out again. The handlers share ownership of the registry,
 * so it may outlive the set, and its mutex covers access from the owner and from the loops.
 */
#include <cv/async/task_set.hpp>

#include <cv/log/log.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <map>
#include <mutex>

namespace cv::async {

namespace asio = boost::asio;

namespace {

struct Running {
  asio::strand<Executor> strand;
  std::shared_ptr<asio::cancellation_signal> signal;
};

// Top of every spawned task: nothing escapes.
Task<void> guarded(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) cv::log::debug("cv_async", "Background task failed: {}", e.what());
  } catch (const std::exception& e) {
    cv::log::debug("cv_async", "Background task failed: {}", e.what());
  } catch (...) {
    cv::log::debug("cv_async", "Background task failed with an unknown exception");
  }
}

}  // namespace

struct TaskSet::State {
  mutable std::mutex lock;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Running> running;
};

TaskSet::TaskSet(Executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

// Only requests the cancellations; the tasks may still be unwinding after the set is gone.
TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(Task<void> task) {
  auto strand = asio::make_strand(executor_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    // Entered before co_spawn: a task that ends at once on another thread must find its entry, or
    // it would stay registered for good.
    std::lock_guard lk(state_->lock);
    id = state_->next_id++;
    state_->running.emplace(id, Running{strand, signal});
  }
  auto slot = signal->slot();
  // The handler holds the signal too, so the slot stays valid until completion.
  asio::co_spawn(strand, guarded(std::move(task)),
                 asio::bind_cancellation_slot(slot, [state = state_, id, signal](std::exception_ptr) {
                   std::lock_guard lk(state->lock);
                   state->running.erase(id);
                 }));
}

void TaskSet::cancel_all() {
  std::lock_guard lk(state_->lock);
  for (auto& [id, r] : state_->running) {
    // Emitted on the task's strand, so it never races the task's own use of its cancellation slot.
    asio::post(r.strand, [signal = r.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lk(state_->lock);
  return state_->running.size();
}

}  // namespace cv::async
