#include <cv/oauth/challenge.hpp>
#include <cv/util/text.hpp>

#include <cctype>

namespace cv::oauth {
namespace {

bool tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  void skip_ws() {
    while (!done() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  std::string_view token() {
    auto start = i_;
    while (!done() && tchar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // token68: a token followed by '=' padding; used by schemes like Basic, not by Bearer params.
  void skip_equals() {
    while (!done() && s_[i_] == '=') ++i_;
  }
  std::optional<std::string> quoted() {
    ++i_;  // opening quote
    std::string out;
    while (!done()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\' && !done()) c = s_[i_++];
      out += c;
    }
    return std::nullopt;
  }
  void skip_to_comma() {
    while (!done() && s_[i_] != ',') {
      if (s_[i_] == '"') {
        (void)quoted();
        continue;
      }
      ++i_;
    }
  }
  std::size_t pos() const { return i_; }
  void seek(std::size_t p) { i_ = p; }
  void advance() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<Challenge> bearer_challenge(std::string_view header) {
  Reader r(header);
  // The challenge being read, when `open`. Not an optional: g++ 12 misreads the destruction of an
  // optional holding a map as a use of uninitialized memory.
  Challenge current;
  bool open = false;
  std::optional<Challenge> bearer;
  auto finish = [&] {
    if (open && !bearer && cv::util::ascii_lower(current.scheme) == "bearer") bearer = std::move(current);
    open = false;
  };
  while (!r.done()) {
    r.skip_ws();
    if (r.peek() == ',') {
      r.advance();
      continue;
    }
    auto start = r.pos();
    auto name = r.token();
    if (name.empty()) {  // stray byte: step over the element
      r.skip_to_comma();
      continue;
    }
    r.skip_ws();
    if (r.peek() == '=' && open) {
      // An auth-param of the current challenge: name = token / quoted-string.
      r.advance();
      r.skip_ws();
      std::optional<std::string> value;
      if (r.peek() == '"') value = r.quoted();
      else value = std::string(r.token());
      if (!value) break;  // unterminated quote ends the header
      current.params.emplace(cv::util::ascii_lower(name), std::move(*value));
      r.skip_ws();
      continue;
    }
    // A new challenge: the scheme, then maybe its first param or a token68.
    finish();
    current = Challenge{std::string(name), {}};
    open = true;
    auto after_scheme = r.pos();
    auto first = r.token();
    r.skip_ws();
    if (!first.empty() && r.peek() == '=') {
      r.seek(after_scheme);  // a param: read it on the next round
      continue;
    }
    if (!first.empty()) r.skip_equals();  // token68
    (void)start;
  }
  finish();
  return bearer;
}

}  // namespace cv::oauth
