/*
 * Decides whether a text is already byte for byte what the compact writer would produce, without
 * building a value from it. A cursor, pos_, moves over text_ as value_at, object_at, array_at,
 * string and number call one another; success leaves it just past what was matched, while after a
 * failure it may stand partway and the check is over. Whitespace is accepted nowhere, and success
 * says nothing about the bytes that follow the cursor. append_number stands apart from this and
 * writes a double the way the writer does.
 */
#include <cv/json/written_form.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "detail.hpp"

namespace cv::json {
namespace {

// A bound on this check's own recursion: anything deeper is not taken as written, and goes the long way
// through the reader and the writer.
constexpr int kMaxDepth = 100;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the digit's value, or -1 for a character the writer would not use in an escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not the writer's
}

}  // namespace

void append_number(std::string& out, double d) {
  if (std::isfinite(d)) {
    detail::append_double(out, d);
  } else {
    out.append("null");
  }
}

// Moves the cursor on a match and leaves it alone otherwise, so callers can try "}" and then ",".
// substr clips at the end of the text, which makes a truncated "tru" simply unequal to "true".
bool WrittenForm::literal(std::string_view bytes) {
  if (text_.substr(pos_, bytes.size()) != bytes) return false;
  pos_ += bytes.size();
  return true;
}

bool WrittenForm::value() { return value_at(0); }
// strings_only demands a string for each member's value, as in a map of names to text.
bool WrittenForm::object(bool strings_only) { return peek('{') && object_at(0, strings_only); }

bool WrittenForm::array_of_objects() { return peek('[') && array_at(0, true); }

// The first byte settles the kind. Anything unexpected, a space or a stray bracket included, ends
// in number(), which refuses it for lack of a digit.
bool WrittenForm::value_at(int depth) {
  if (pos_ >= text_.size()) return false;
  switch (text_[pos_]) {
    case '{': return object_at(depth, false);
    case '[': return array_at(depth, false);
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

bool WrittenForm::object_at(int depth, bool strings_only) {
  // Depth counts from 0, so 100 nested containers pass and the next one is refused. The same limit
  // bounds names_, which has one slot per depth.
  if (depth >= kMaxDepth) return false;
  ++pos_;  // '{'
  if (literal("}")) return true;
  if (names_.size() <= static_cast<std::size_t>(depth)) names_.resize(static_cast<std::size_t>(depth) + 1);
  std::string name;
  bool first = true;
  for (;;) {
    if (!peek('"') || !string(&name)) return false;
    // The reader keeps members sorted and drops all but the last of a repeated name.
    auto& last = names_[static_cast<std::size_t>(depth)];
    // Strictly ascending order refuses both disorder and repeats. The decoded names are compared,
    // as the escapes sort differently: a newline sorts before "A", but its written form starts
    // with a backslash, which sorts after it. The first member is exempt since the slot may still
    // hold a name from an earlier object at this depth, as in [{"b":1},{"a":2}].
    if (!first && !(last < name)) return false;
    first = false;
    // Swapping keeps both buffers in use, so later names can often be decoded without allocating.
    last.swap(name);
    if (!literal(":")) return false;
    if (strings_only ? !(peek('"') && string(nullptr)) : !value_at(depth + 1)) return false;
    if (literal("}")) return true;
    // After a comma the loop insists on another name, so a trailing comma is refused.
    if (!literal(",")) return false;
  }
}

// objects_only restricts the direct elements; what those objects contain is free.
bool WrittenForm::array_at(int depth, bool objects_only) {
  if (depth >= kMaxDepth) return false;
  ++pos_;  // '['
  if (literal("]")) return true;
  for (;;) {
    if (objects_only ? !(peek('{') && object_at(depth + 1, false)) : !value_at(depth + 1)) return false;
    if (literal("]")) return true;
    if (!literal(",")) return false;
  }
}

// Expects the cursor on the opening quote. The unescaped text goes to decoded when one is given,
// and null means check only. The cursor moves only on success.
bool WrittenForm::string(std::string* decoded) {
  const char* p = text_.data() + pos_ + 1;  // after the opening quote
  const char* end = text_.data() + text_.size();
  if (decoded) decoded->clear();
  for (;;) {
    const char* q = detail::scan_plain(p, end);
    if (decoded) decoded->append(p, q);
    if (q == end) return false;
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      pos_ = static_cast<std::size_t>(q + 1 - text_.data());
      return true;
    }
    if (c >= 0x80) {
      const std::size_t n = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(q),
                                                  reinterpret_cast<const unsigned char*>(end));
      // The writer would put a replacement character here, so the bytes could not come back
      // unchanged.
      if (n == 0) return false;
      if (decoded) decoded->append(q, n);
      p = q + n;
      continue;
    }
    if (c != '\\' || end - q < 2) return false;  // a raw control character
    char out = 0;
    std::size_t used = 2;
    // Just the escapes the writer itself produces are allowed. "\/" is valid JSON but refused,
    // because the writer leaves a slash raw.
    switch (q[1]) {
      case '"': out = '"'; break;
      case '\\': out = '\\'; break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case 'u': {
        // Only for the control characters without a short escape.
        if (end - q < 6 || q[2] != '0' || q[3] != '0') return false;
        const int hi = hex_digit(q[4]);
        const int lo = hex_digit(q[5]);
        if (hi < 0 || hi > 1 || lo < 0) return false;
        out = static_cast<char>(hi * 16 + lo);
        if (out == '\b' || out == '\f' || out == '\n' || out == '\r' || out == '\t') return false;
        used = 6;
        break;
      }
      default: return false;
    }
    if (decoded) decoded->push_back(out);
    p = q + used;
  }
}

bool WrittenForm::number() {
  const char* start = text_.data() + pos_;
  const char* end = text_.data() + text_.size();
  const char* p = start;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p == end || !is_digit(*p)) return false;
  // JSON allows no leading zeros; a lone 0 or 0.5 passes.
  if (*p == '0' && p + 1 < end && is_digit(p[1])) return false;
  while (p < end && is_digit(*p)) ++p;
  const bool is_float = p < end && (*p == '.' || *p == 'e' || *p == 'E');
  if (!is_float) {
    // Integers are kept as 64-bit integers where they fit and written back digit for digit.
    bool fits = false;
    if (negative) {
      std::int64_t n = 0;
      const auto r = std::from_chars(start, p, n);
      fits = r.ec == std::errc() && r.ptr == p && n != 0;  // "-0" reads as a double
    } else {
      std::uint64_t n = 0;
      const auto r = std::from_chars(start, p, n);
      fits = r.ec == std::errc() && r.ptr == p;
    }
    // 18446744073709551616, one past the unsigned range, is refused here.
    if (!fits) return false;
    pos_ = static_cast<std::size_t>(p - text_.data());
    return true;
  }
  if (*p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
  }
  double d = 0;
  const auto r = std::from_chars(start, p, d);
  // A number too large for a double, such as 1e400, is reported by from_chars as out of range.
  if (r.ec != std::errc() || r.ptr != p || !std::isfinite(d)) return false;
  // Rare in stored data: the number is written again and compared.
  std::string again;
  detail::append_double(again, d);
  // The grammar above admits spellings the writer does not use, and this comparison weeds them
  // out: 1.50 is written again as 1.5 and 1e3 as 1000.0, so both are refused, while 0.25 passes.
  if (std::string_view(start, static_cast<std::size_t>(p - start)) != again) return false;
  pos_ = static_cast<std::size_t>(p - text_.data());
  return true;
}

}  // namespace cv::json
