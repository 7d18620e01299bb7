// Incremental parser of the server-sent events format (WHATWG): feed bytes as they arrive, get complete
// events. Lines end with CRLF, LF or CR; a leading BOM is dropped; ':' lines are comments; data lines are
// joined with "\n"; an event without data lines is not dispatched; the last event id persists across events
// (an empty id clears it, an id containing NUL is ignored); "retry" with digits only sets the reconnection
// delay. An unterminated event at the end of the stream is dropped (finish() does nothing more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::http {

struct SseEvent {
  std::string event = "message";  // type; "message" when absent or empty
  std::string data;
  std::string id;  // the last event id in force when this event was dispatched (may be empty)
};

class SseParser {
 public:
  // Parses `bytes` and returns the events completed by them, in order.
  std::vector<SseEvent> feed(std::string_view bytes);

  // The last event id seen (persists across events), for Last-Event-ID on reconnection.
  const std::string& last_event_id() const { return last_id_; }
  // The last valid "retry" value in milliseconds, if any.
  std::optional<std::uint64_t> retry_ms() const { return retry_; }
  // Bytes held for an event not complete yet (its data lines and an unfinished line), so that a reader can
  // refuse a peer that never ends its event.
  std::size_t buffered_bytes() const { return pending_.size() + data_.size() + type_.size(); }

 private:
  void line(std::string_view l, std::vector<SseEvent>& out);

  std::string pending_;         // an incomplete line
  bool bom_checked_ = false;
  bool after_cr_ = false;       // the previous chunk ended with CR: a leading LF belongs to it
  std::string data_;
  bool has_data_ = false;
  std::string type_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
};

}  // namespace cv::http
