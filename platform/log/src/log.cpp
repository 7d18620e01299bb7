/*
 * Holds one process-wide sink and the lowest level it wants. Callers ask enabled, which reads just
 * the atomic level, before they format; emit then takes the sink under the mutex and calls it
 * after unlocking. Capture installs a sink that appends to its shared State.
 */
#include "cv/log/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace cv::log {
namespace {
std::atomic<int> g_min{static_cast<int>(Level::Off)};
std::mutex g_mu;
std::shared_ptr<const Sink> g_sink;
}  // namespace

void set_sink(Sink sink, Level min) {
  std::lock_guard lk(g_mu);
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  g_min.store(g_sink ? static_cast<int>(min) : static_cast<int>(Level::Off), std::memory_order_release);
}

bool enabled(Level level) {
  // Off is ruled out first, as it would otherwise pass when g_min is Off too.
  return level != Level::Off && static_cast<int>(level) >= g_min.load(std::memory_order_acquire);
}

void emit(Level level, std::string_view target, std::string text) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lk(g_mu);
    // The copied pointer keeps the sink alive during the call, even if set_sink replaces it
    // meanwhile, and lets a sink log without deadlock on g_mu.
    sink = g_sink;
  }
  if (sink) (*sink)(Record{level, std::string(target), std::move(text)});
}

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

Capture::Capture(Level min) : state_(std::make_shared<State>()) {
  set_sink([s = state_](const Record& r) {
    std::lock_guard lk(s->mu);
    s->records.push_back(r);
  }, min);
}

Capture::~Capture() { set_sink(nullptr, Level::Off); }

std::vector<Record> Capture::records() const {
  std::lock_guard lk(state_->mu);
  return state_->records;
}

bool Capture::contains(Level level, std::string_view target, std::string_view text) const {
  std::lock_guard lk(state_->mu);
  for (const auto& r : state_->records)
    if (r.level == level && r.target == target && r.text.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace cv::log
