// Strict recursive-descent reader that builds nlohmann values in place. The fault
// texts and the byte at which each fault is reported follow serde_json, which our
// peers and stored data were written against: an error "at" a byte it consumed
// counts that byte, an error on a byte it only looked at counts it too, and an
// error at the end of the input points at the last byte.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "detail.hpp"

namespace cv::json {

std::string ParseError::to_string() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace detail {

ParseError position_of_index(std::string_view text, std::size_t i, std::string description) {
  i = std::min(i, text.size());
  const std::string_view before = text.substr(0, i);
  const std::size_t nl = before.rfind('\n');
  const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  // Counting stops at start_of_line, which takes in the last newline before `i`; the rest of the
  // range holds none.
  const std::size_t lines =
      static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
  return ParseError{std::move(description), 1 + lines, i - start_of_line};
}

namespace {

// Faults are kept as a code while reading and turned into text by describe() only when run()
// reports one. A new code needs its case there, or its description comes out empty.
enum class Code : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicode,
  ControlChar,
  KeyMustBeString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};

const char* describe(Code c) {
  switch (c) {
    case Code::EofList: return "EOF while parsing a list";
    case Code::EofObject: return "EOF while parsing an object";
    case Code::EofString: return "EOF while parsing a string";
    case Code::EofValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedIdent: return "expected ident";
    case Code::ExpectedValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicode: return "invalid unicode code point";
    case Code::ControlChar: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeString: return "key must be a string";
    case Code::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimit: return "recursion limit exceeded";
  }
  return "";
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit; callers must test for it before shifting the
// result in.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes, six bits to each continuation byte: 0x20AC becomes
// E2 82 AC. It does not check for surrogates, so callers must have joined or replaced them first.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// The constructor adds 1 and parse_value fails when the counter reaches 0. So 127 open arrays and
// objects are accepted and the 128th is refused.
constexpr int kStrictDepth = 127;

// One instance reads one text once. run() calls parse_value, which recurses through parse_array
// and parse_object, and all of them move the shared cursor cur_. A method that returns false has
// already recorded the fault through fail(), so callers must pass the false up at once and not
// record another.
template <class J>
class Parser {
 public:
  // `peer`: a peer's text, read as JavaScript reads it; `levels`: how many may nest.
  Parser(std::string_view text, DuplicateMap* dups, bool peer = false, int levels = kStrictDepth)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()), dups_(dups), peer_(peer),
        remaining_depth_(levels + 1) {}

  // After a value, only blanks may remain. On a fault `out` keeps whatever was built so far, and
  // line and column are worked out only now, so good input pays nothing for them.
  std::expected<void, ParseError> run(J& out) {
    if (!parse_value(out) || !end()) {
      return std::unexpected(
          position_of_index(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)), err_index_,
                            detail::describe(err_)));
    }
    return {};
  }

 private:
  using string_t = typename J::string_t;
  using array_t = typename J::array_t;
  using object_t = typename J::object_t;

  // ---- errors ----
  bool fail(Code c, std::size_t index) {
    // The false return lets callers write `return error(...)` and record and leave in one step.
    err_ = c;
    err_index_ = index;
    return false;
  }
  std::size_t len() const { return static_cast<std::size_t>(end_ - begin_); }
  // The number of bytes consumed, which is also the column on a first line: after consuming the
  // third byte it is 3.
  std::size_t index() const { return static_cast<std::size_t>(cur_ - begin_); }
  // Fault on a byte already consumed (or at the end of input).
  bool error(Code c) { return fail(c, index()); }
  // Fault on the byte looked at but not consumed.
  bool peek_error(Code c) { return fail(c, std::min(len(), index() + 1)); }

  // Skips blanks; the next byte, or -1 at the end.
  int peek_ws() {
    // Only the four JSON blanks are skipped. The byte is returned as unsigned char, so 0xFF comes
    // back as 255 and cannot be mistaken for the -1 that means the end.
    while (cur_ < end_) {
      const char c = *cur_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++cur_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  bool end() {
    if (peek_ws() >= 0) return peek_error(Code::TrailingCharacters);
    return true;
  }

  // The first letter is already consumed. A wrong byte is consumed before it is reported, so
  // "nulx" fails at column 4. What follows the word is not looked at here: "nullx" passes and the
  // caller then faults on the x.
  bool ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (cur_ == end_) return error(Code::EofValue);
      if (*cur_++ != *rest) return error(Code::ExpectedIdent);
    }
    return true;
  }

  // Replaces `out` with the next value, choosing by its first byte. Quotes, brackets and the minus
  // sign are consumed here, while a leading digit is left for parse_number.
  bool parse_value(J& out) {
    const int c = peek_ws();
    switch (c) {
      case -1: return peek_error(Code::EofValue);
      case 'n':
        ++cur_;
        if (!ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++cur_;
        if (!ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++cur_;
        if (!ident("alse")) return false;
        out = false;
        return true;
      case '-': ++cur_; return parse_number(false, out);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(true, out);
      case '"': {
        ++cur_;
        // The string is created inside `out` first, so the text is read straight into its final
        // place without a copy.
        out = J(J::value_t::string);
        return parse_string(out.template get_ref<string_t&>());
      }
      case '[': {
        // Checked before the bracket is consumed, and before recursing, which bounds the stack
        // use. This return skips the matching increment, which does not matter because the fault
        // ends the whole read.
        if (--remaining_depth_ == 0) return peek_error(Code::RecursionLimit);
        ++cur_;
        const bool ok = parse_array(out);
        ++remaining_depth_;
        return ok;
      }
      case '{': {
        if (--remaining_depth_ == 0) return peek_error(Code::RecursionLimit);
        ++cur_;
        const bool ok = parse_object(out);
        ++remaining_depth_;
        return ok;
      }
      default: return peek_error(Code::ExpectedValue);
    }
  }

  bool parse_array(J& out) {
    out = J(J::value_t::array);
    auto& arr = out.template get_ref<array_t&>();
    int c = peek_ws();
    if (c < 0) return peek_error(Code::EofList);
    if (c == ']') {
      ++cur_;
      return true;
    }
    // Each turn starts where a value must begin. The input ending after a value is an unfinished
    // list, but ending after a comma it is a missing value: "[1" gives EofList and "[1," gives
    // EofValue.
    for (;;) {
      // The element is added as null and filled in place. `arr` does not grow again until that
      // element is complete, so the reference from back() holds during the recursion.
      arr.emplace_back();
      if (!parse_value(arr.back())) return false;
      c = peek_ws();
      if (c == ']') {
        ++cur_;
        return true;
      }
      if (c < 0) return peek_error(Code::EofList);
      if (c != ',') return peek_error(Code::ExpectedListCommaOrEnd);
      ++cur_;
      c = peek_ws();
      // Found by looking past the comma, so "[1,]" is reported at column 4, the bracket, and not
      // at the comma.
      if (c == ']') return peek_error(Code::TrailingComma);
      if (c < 0) return peek_error(Code::EofValue);
    }
  }

  // Reads members into the object's own map. When a key repeats, the last value wins:
  // {"a":1,"a":2} yields 2, and the key is noted if duplicates are collected.
  bool parse_object(J& out) {
    out = J(J::value_t::object);
    auto& obj = out.template get_ref<object_t&>();
    int c = peek_ws();
    if (c < 0) return peek_error(Code::EofObject);
    if (c == '}') {
      ++cur_;
      return true;
    }
    if (c != '"') return peek_error(Code::KeyMustBeString);
    std::string key;
    for (;;) {
      // Both ways into the loop body, the first member and the `continue` below, have seen the
      // quote but not consumed it.
      ++cur_;  // opening quote of the key
      // `key` may have been moved from in the last turn, and parse_string appends, so it must be
      // emptied first.
      key.clear();
      if (!parse_string(key)) return false;
      c = peek_ws();
      if (c != ':') return peek_error(c < 0 ? Code::EofObject : Code::ExpectedColon);
      ++cur_;
      J* slot;
      if constexpr (std::is_same_v<J, Value>) {
        auto [it, inserted] = obj.try_emplace(std::move(key));
        if (!inserted) {
          // Must run before the old value is overwritten, since it walks that value to drop the
          // notes on objects inside it.
          if (dups_ != nullptr) note_duplicate(&obj, it->first, it->second);
          it->second = J();
        }
        // `obj` gets no new member until this value is read, so the pointer stays good through the
        // recursion below.
        slot = &it->second;
      } else {
        auto [it, inserted] = obj.emplace(std::move(key), J());
        if (!inserted) {
          if (dups_ != nullptr) note_duplicate(&obj, it->first, it->second);
          it->second = J();
        }
        slot = &it->second;
      }
      if (!parse_value(*slot)) return false;
      c = peek_ws();
      if (c == '}') {
        ++cur_;
        return true;
      }
      if (c < 0) return peek_error(Code::EofObject);
      if (c != ',') return peek_error(Code::ExpectedObjectCommaOrEnd);
      ++cur_;
      c = peek_ws();
      if (c == '"') continue;
      if (c == '}') return peek_error(Code::TrailingComma);
      if (c < 0) return peek_error(Code::EofValue);
      return peek_error(Code::KeyMustBeString);
    }
  }

  // `replaced` is the earlier value, about to be dropped: forget what was noted inside it, since
  // the memory of its objects can be reused by objects read later.
  void note_duplicate(const void* obj, const std::string& key, const J& replaced) {
    forget(replaced);
    // Keyed by the address of the member map. nlohmann keeps that map on the heap, so the address
    // survives the moves made when a surrounding array grows. A key seen three times is listed
    // once.
    auto& keys = (*dups_)[obj];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }

  // Goes through the whole tree, because a note may belong to an object at any depth. Needs dups_
  // to be non-null, which the callers of note_duplicate check.
  void forget(const J& v) {
    if (v.is_object()) {
      const auto& o = v.template get_ref<const object_t&>();
      dups_->erase(&o);
      for (const auto& kv : o) forget(kv.second);
    } else if (v.is_array()) {
      for (const auto& e : v.template get_ref<const array_t&>()) forget(e);
    }
  }

  // After the opening quote; leaves cur_ after the closing quote.
  bool parse_string(std::string& out) {
    // `start` marks the first byte not yet copied to `out`. Plain runs and valid multi-byte
    // characters are only passed over, then appended in one go at the closing quote, an escape or
    // a replacement.
    const char* start = cur_;
    bool bad_utf8 = false;
    for (;;) {
      const char* p = scan_plain(cur_, end_);
      // No closing quote is left, so this fault is reported even if bad UTF-8 was seen earlier in
      // the string.
      if (p == end_) {
        cur_ = end_;
        return error(Code::EofString);
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.append(start, p);
        cur_ = p + 1;
        // Checked once the whole string is read, so other faults inside it come first.
        if (bad_utf8) return error(Code::InvalidUnicode);
        return true;
      }
      if (c == '\\') {
        out.append(start, p);
        cur_ = p + 1;
        if (!parse_escape(out)) return false;
        start = cur_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                            reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          // A peer's decoder would have put U+FFFD there before its own parser saw the text, one for
          // each maximal part of a sequence that does not complete.
          if (peer_) {
            out.append(start, p);
            out.append(kReplacement);
            cur_ = p + utf8_maximal_subpart(reinterpret_cast<const unsigned char*>(p),
                                            reinterpret_cast<const unsigned char*>(end_));
            // The copying restarts after the replaced bytes; otherwise they would be appended as
            // well.
            start = cur_;
          } else {
            // Only remembered here. The scan moves on by one byte and the string is refused at its
            // closing quote.
            bad_utf8 = true;
            cur_ = p + 1;
          }
        } else {
          cur_ = p + n;
        }
        continue;
      }
      cur_ = p + 1;
      return error(Code::ControlChar);
    }
  }

  // Called with cur_ just after the backslash. The escape letter is consumed before it is judged,
  // so an unknown one is reported at its own column.
  bool parse_escape(std::string& out) {
    if (cur_ == end_) return error(Code::EofString);
    const char c = *cur_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: return error(Code::InvalidEscape);
    }
  }

  // Reads four hex digits in either case: "00e9" gives 0xE9.
  bool hex4(std::uint32_t& n) {
    if (end_ - cur_ < 4) {
      cur_ = end_;
      return error(Code::EofString);
    }
    // A bad digit is reported at its own column, the digits before it taken.
    n = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(*cur_++);
      if (digit < 0) return error(Code::InvalidEscape);
      n = (n << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n;
    if (!hex4(n)) return false;
    if (peer_) return peer_surrogates(out, n);
    // A trailing surrogate that comes first gets the same code as a leading one without its
    // partner.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(Code::LoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (cur_ == end_) return error(Code::EofString);
    if (*cur_++ != '\\') return error(Code::UnexpectedEndOfHexEscape);
    if (cur_ == end_) return error(Code::EofString);
    if (*cur_++ != 'u') return error(Code::UnexpectedEndOfHexEscape);
    std::uint32_t n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::LoneLeadingSurrogate);
    // Each half carries ten bits. For D83D and DE00, 0x3D << 10 gives 0xF400, with 0x200 it is
    // 0xF600, and adding 0x10000 gives 0x1F600.
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // A lone surrogate becomes U+FFFD, the text after it read as usual: the value stays writable
  // and a string a JavaScript peer cut inside a pair is not lost.
  bool peer_surrogates(std::string& out, std::uint32_t n) {
    if (n < 0xD800 || n > 0xDFFF) {
      append_utf8(out, n);
      return true;
    }
    if (n <= 0xDBFF && end_ - cur_ >= 6 && cur_[0] == '\\' && cur_[1] == 'u') {
      std::uint32_t n2 = 0;
      bool hex = true;
      for (int i = 2; i < 6 && hex; ++i) {
        const int digit = hex_value(cur_[i]);
        hex = digit >= 0;
        // After a bad digit n2 holds garbage, but `hex` is then false and n2 is not used.
        n2 = (n2 << 4) | static_cast<std::uint32_t>(digit);
      }
      if (hex && n2 >= 0xDC00 && n2 <= 0xDFFF) {
        cur_ += 6;
        append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
      }
    }
    out.append(kReplacement);
    return true;
  }

  // A number past the range of a double: infinite for a peer (as its own parser reads it; written
  // back as null), a fault otherwise.
  bool out_of_range(bool positive, J& out) {
    if (!peer_) return error(Code::NumberOutOfRange);
    out = positive ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    return true;
  }

  // cur_ is after the '-' for negatives, at the first digit otherwise.
  bool parse_number(bool positive, J& out) {
    // Steps back over the minus sign so that from_chars sees it and applies it.
    const char* start = positive ? cur_ : cur_ - 1;
    if (cur_ == end_) return error(Code::EofValue);
    const char first = *cur_++;
    std::uint64_t sig = 0;
    bool is_float = false;
    bool all_zero = true;      // every significant digit is 0
    long int_digits = 0;       // digits before the point, leading zeros excluded
    long frac_zeros = 0;       // zeros right after the point before the first non-zero digit
    if (first == '0') {
      // A leading zero may not be followed by another digit: "01" fails at column 2.
      if (cur_ < end_ && is_digit(*cur_)) return peek_error(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      all_zero = false;
      sig = static_cast<std::uint64_t>(first - '0');
      int_digits = 1;
      while (cur_ < end_ && is_digit(*cur_)) {
        const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
        // Tests for overflow before multiplying. With sig at 1844674407370955161 a next digit 5
        // still fits and gives the 64-bit maximum, while 6 does not. From then on sig is stale and
        // only the text counts.
        if (!is_float && sig > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
        if (!is_float) sig = sig * 10 + digit;
        ++int_digits;
        ++cur_;
      }
    } else {
      return error(Code::InvalidNumber);
    }
    if (cur_ < end_ && *cur_ == '.') {
      ++cur_;
      if (cur_ == end_) return peek_error(Code::EofValue);
      if (!is_digit(*cur_)) return peek_error(Code::InvalidNumber);
      while (cur_ < end_ && is_digit(*cur_)) {
        if (*cur_ != '0') {
          all_zero = false;
        } else if (all_zero) {
          // Counts only while no non-zero digit has been seen: 0.001 gives 2.
          ++frac_zeros;
        }
        ++cur_;
      }
      is_float = true;
    }
    long exp = 0;
    if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
      ++cur_;
      bool positive_exp = true;
      if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) positive_exp = *cur_++ == '+';
      if (cur_ == end_) return error(Code::EofValue);
      const char d = *cur_++;
      if (!is_digit(d)) return error(Code::InvalidNumber);
      long e = d - '0';
      while (cur_ < end_ && is_digit(*cur_)) {
        const int digit = *cur_++ - '0';
        // Keeps the exponent within 32 bits: 2147483647 is accepted and 2147483648 is not. This
        // lets the magnitude sum further down work with plain integers.
        if (e > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
          // An exponent beyond 32 bits: infinite unless the value is zero or shrinks.
          if (!all_zero && positive_exp) {
            if (!peer_) return error(Code::NumberOutOfRange);
            while (cur_ < end_ && is_digit(*cur_)) ++cur_;
            return out_of_range(positive, out);
          }
          while (cur_ < end_ && is_digit(*cur_)) ++cur_;
          out = positive ? 0.0 : -0.0;
          return true;
        }
        e = e * 10 + digit;
      }
      exp = positive_exp ? e : -e;
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        // Non-negative integers are stored as unsigned, so values up to the 64-bit maximum stay
        // exact.
        out = sig;
      } else if (sig == 0) {
        // An integer has no negative zero, so "-0" becomes a double to keep its sign.
        out = -0.0;
      } else if (sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // The limit is 2^63, the size of the smallest int64. Subtracting in unsigned arithmetic
        // gives the right bits even for -9223372036854775808, where negating a signed value would
        // overflow.
        out = static_cast<std::int64_t>(0 - sig);
      } else {
        out = -static_cast<double>(sig);
      }
      return true;
    }
    double d = 0;
    const auto r = std::from_chars(start, cur_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars gives the same code for too large and too small and leaves `d` alone, so the
      // decimal place of the first non-zero digit decides. 1e400 gives 1 + 400 = 401, too large.
      // 0.001e-400 gives -400 - 2 = -402, which becomes a signed zero.
      const long magnitude = all_zero ? -1 : (int_digits > 0 ? int_digits + exp : exp - frac_zeros);
      if (magnitude > 0) return out_of_range(positive, out);
      d = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc()) {
      return error(Code::NumberOutOfRange);
    } else if (std::isinf(d)) {
      return out_of_range(positive, out);
    }
    out = d;
    return true;
  }

  // These point into the caller's text, which is not copied and must outlive the parser. cur_
  // stays between begin_ and end_.
  const char* begin_;
  const char* cur_;
  const char* end_;
  // Null when the caller does not want duplicates; it must be tested before use.
  DuplicateMap* dups_;
  const bool peer_;
  // Levels still free plus one; lowered on entering an array or object and raised again on
  // leaving.
  int remaining_depth_;
  // This and err_index_ mean something only after a method has returned false.
  Code err_ = Code::EofValue;
  std::size_t err_index_ = 0;
};

}  // namespace

// The peer flag stays false even with the deeper limit, so bad UTF-8, lone surrogates and
// oversized numbers are still faults. After a failure `out` and `dups` may hold partial results.
std::expected<void, ParseError> parse_into(std::string_view text, Value& out, DuplicateMap* dups, bool peer_depth) {
  return Parser<Value>(text, dups, false, peer_depth ? kPeerDepth : kStrictDepth).run(out);
}

}  // namespace detail

// Passes no duplicate map, so a repeated key silently keeps its last value.
std::expected<Value, ParseError> parse(std::string_view text) {
  Value v;
  if (auto r = detail::Parser<Value>(text, nullptr).run(v); !r) return std::unexpected(std::move(r.error()));
  return v;
}

// Applies the same strict rules and depth as parse(). A repeated key reuses the member already
// there, so the new value takes the old one's place.
std::expected<Ordered, ParseError> parse_ordered(std::string_view text) {
  Ordered v;
  if (auto r = detail::Parser<Ordered>(text, nullptr).run(v); !r) return std::unexpected(std::move(r.error()));
  return v;
}

// Differs from parse() in depth and in three leniencies: broken UTF-8, lone surrogates and numbers
// too large for a double are converted. Other faults, such as a trailing comma or a raw control
// character, still fail.
std::expected<Value, ParseError> parse_peer(std::string_view text) {
  Value v;
  if (auto r = detail::Parser<Value>(text, nullptr, true, kPeerDepth).run(v); !r) return std::unexpected(std::move(r.error()));
  return v;
}

}  // namespace cv::json
