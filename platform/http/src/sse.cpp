/*
 * Turns a byte stream, cut at arbitrary points, into server-sent events. feed gathers characters
 * in pending_ until a line ends and passes each line to line, which collects fields and emits an
 * event at a blank line. What is unfinished stays in the parser for the next feed.
 */
#include <cv/http/sse.hpp>

#include <algorithm>

namespace cv::http {

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  if (!bom_checked_) {
    // The BOM may arrive split over feeds; decide once three bytes (or a non-BOM prefix) are known.
    std::string head = pending_ + std::string(bytes.substr(0, 3));
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (head.size() < 3 && kBom.starts_with(head)) {
      pending_ = head;
      return out;
    }
    bom_checked_ = true;
    std::string all = pending_ + std::string(bytes);
    pending_.clear();
    std::string_view rest = all;
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    // bom_checked_ is set by now, so this call goes straight to the loop; pending_ had to be
    // cleared or its bytes would count twice.
    auto events = feed(rest);
    return events;
  }
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF split at the CR
    }
    if (c == '\r' || c == '\n') {
      line(pending_, out);
      pending_.clear();
      after_cr_ = c == '\r';
      continue;
    }
    pending_.push_back(c);
  }
  return out;
}

void SseParser::line(std::string_view l, std::vector<SseEvent>& out) {
  if (l.empty()) {
    // An id outlives its event: last_id_ is not reset here, so later events without an id carry
    // it.
    if (has_data_) out.push_back(SseEvent{type_.empty() ? "message" : type_, data_, last_id_});
    data_.clear();
    has_data_ = false;
    type_.clear();
    return;
  }
  if (l.front() == ':') return;
  std::string_view name = l, value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    name = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (name == "event") {
    type_ = value;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (name == "retry") {
    // Eighteen digits always fit in 64 bits, so stoull cannot overflow.
    if (!value.empty() && value.size() <= 18 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      retry_ = std::stoull(std::string(value));
  }
}

}  // namespace cv::http
