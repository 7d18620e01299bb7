#pragma once
// Logging facade: records carry a level, a target and a text. The product sink
// is off; a record below the sink's level is never formatted.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

struct Record {
  Level level;
  std::string target;
  std::string text;
};

using Sink = std::function<void(const Record&)>;

// Replaces the one sink with `sink`, which receives records at or above `min`; a null sink or
// Level::Off (the default) discards everything.
void set_sink(Sink sink, Level min);
bool enabled(Level level);
void emit(Level level, std::string_view target, std::string text);

template <class... A>
void write(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level)) return;
  emit(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A> void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { write(Level::Trace, t, f, std::forward<A>(a)...); }
template <class... A> void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { write(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A> void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { write(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A> void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { write(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A> void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { write(Level::Error, t, f, std::forward<A>(a)...); }

// Test helper: collects every record while alive; its end removes the sink (logging off), whatever
// sink was installed before it.
class Capture {
 public:
  explicit Capture(Level min = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  bool contains(Level level, std::string_view target, std::string_view text) const;
 private:
  struct State;
  // Shared with the sink: a record already on its way when the capture ends still has somewhere to go.
  std::shared_ptr<State> state_;
};

}  // namespace cv::log
