#include <cv/mcp/transport.hpp>

#include <cv/mcp/http.hpp>
#include <cv/mcp/process.hpp>

#include <charconv>

namespace cv::mcp {

namespace {

// Finds the integer "id" among the members of the outermost object of text that is not JSON, as
// long as no "method" member says it is a request or notification rather than an answer. Inner
// values are skipped by their brackets and strings; whatever breaks the JSON does not matter as
// long as it comes after the id or inside another member's value.
class IdFinder {
 public:
  explicit IdFinder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::int64_t> find() {
    blanks();
    if (!take('{')) return std::nullopt;
    std::optional<std::int64_t> id;
    for (;;) {
      blanks();
      std::string_view key;
      if (!string(key)) break;
      blanks();
      if (!take(':')) break;
      blanks();
      if (key == "method") return std::nullopt;
      if (key == "id") {
        std::int64_t n = 0;
        auto [next, ec] = std::from_chars(p_, end_, n);
        if (ec != std::errc() || (next < end_ && (*next == '.' || *next == 'e' || *next == 'E'))) return std::nullopt;
        p_ = next;
        id = n;
      } else if (!skip_value()) {
        break;
      }
      blanks();
      if (!take(',')) break;
    }
    return id;
  }

 private:
  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string's raw text between its quotes (escapes left as they are).
  bool string(std::string_view& raw) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' && ++p_ == end_) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  // Up to the ',' or '}' that ends a member's value; false at the end of the text.
  bool skip_value() {
    std::size_t depth = 0;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        std::string_view ignored;
        if (!string(ignored)) return false;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return true;
        --depth;
      } else if (c == ',' && depth == 0) {
        return true;
      }
      ++p_;
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Incoming read_incoming(std::string_view text) {
  auto parsed = json::parse_peer(text);
  if (parsed) return std::move(*parsed);
  return std::unexpected(Unreadable{parsed.error().to_string(), IdFinder(text).find()});
}

void end_upstreams(std::chrono::steady_clock::time_point deadline) {
  // The DELETEs go out on the loops while the process groups are waited for here.
  close_http_sessions();
  ChildProcess::end_pending(deadline);
  wait_http_sessions_deleted(deadline);
}

}  // namespace cv::mcp
