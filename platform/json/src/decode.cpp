// Typed reading over a parsed value. Errors carry the path to the offending value
// and which byte of it they point at; only when the value came from text is that
// turned into a line and column, by walking the (already validated) text again.
#include <algorithm>
#include <cmath>
#include <limits>

#include "detail.hpp"

namespace cv::json {
namespace detail {

// For a plain value only `hide_strings` has an effect. The other options concern text, so they are
// dropped here and a null source serves.
const Source* value_source(DecodeOptions options) {
  if (!options.hide_strings) return nullptr;
  // Built once, on first use, and kept until the program ends, so nodes may hold the pointer
  // without owning it.
  static const Source hidden = [] {
    Source s;
    s.options.hide_strings = true;
    return s;
  }();
  return &hidden;
}

namespace {

// Searches depth first for the target by address, not by content, so an equal value elsewhere is
// not mistaken for it, and a copy of a value is not found. Each step is popped again when its
// branch fails, which leaves `path` as it was if nothing matches. For the 2 in {"a":1,"b":[2]} the
// step `a` is pushed and popped, then `b` and index 0 remain.
bool find_path(const Value& at, const Value* target, std::vector<PathStep>& path) {
  if (&at == target) return true;
  if (at.is_object()) {
    for (const auto& [k, v] : at.get_ref<const Value::object_t&>()) {
      path.push_back(PathStep{k, 0, false});
      if (find_path(v, target, path)) return true;
      path.pop_back();
    }
  } else if (at.is_array()) {
    const auto& arr = at.get_ref<const Value::array_t&>();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      path.push_back(PathStep{{}, i, true});
      if (find_path(arr[i], target, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

// Moves over text that is known to be valid JSON.
class Scan {
 public:
  // Keeps only a view, so the text must outlive the scan.
  explicit Scan(std::string_view t) : t_(t) {}
  static constexpr std::size_t npos = std::string_view::npos;

  std::size_t ws(std::size_t i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\n' || t_[i] == '\t' || t_[i] == '\r')) ++i;
    return i;
  }
  // Gives NUL past the end, so callers can compare a byte without checking the range first.
  char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }

  std::size_t skip_string(std::size_t i) const {
    ++i;
    while (i < t_.size() && t_[i] != '"') i += t_[i] == '\\' ? 2 : 1;
    // A step of two may overshoot the end, so the result is limited to the text's size.
    return std::min(i + 1, t_.size());
  }

  // Returns the index just past the value that starts at i. Containers are skipped by counting
  // brackets, without recursion; the two kinds need not be told apart because the text is known to
  // be valid. In [1,{"a":"]"}] the depth goes 1, 2, 1, 0 and the result is 13.
  std::size_t skip_value(std::size_t i) const {
    const char c = at(i);
    if (c == '"') return skip_string(i);
    if (c == '[' || c == '{') {
      int depth = 0;
      while (i < t_.size()) {
        const char d = t_[i];
        // Strings are skipped whole, so that brackets inside them do not change the depth.
        if (d == '"') {
          i = skip_string(i);
          continue;
        }
        if (d == '[' || d == '{') {
          ++depth;
        } else if (d == ']' || d == '}') {
          if (--depth == 0) return i + 1;
        }
        ++i;
      }
      return i;
    }
    // A number, true, false or null has no closing mark; it ends before a separator, a bracket, a
    // blank or the end of the text.
    while (i < t_.size()) {
      const char d = t_[i];
      if (d == ',' || d == ']' || d == '}' || d == ' ' || d == '\n' || d == '\t' || d == '\r') break;
      ++i;
    }
    return i;
  }

  // The key starting at i (a quote); `after` is set past its closing quote.
  std::string key(std::size_t i, std::size_t& after) const {
    after = skip_string(i);
    auto v = parse(t_.substr(i, after - i));
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }

  // Calls f(key, key_end, value_start) for each member of the object at i; stops when f returns true.
  template <class F>
  void members(std::size_t i, F&& f) const {
    i = ws(i + 1);
    while (i < t_.size() && t_[i] == '"') {
      std::size_t after = 0;
      std::string k = key(i, after);
      std::size_t v = ws(ws(after) + 1);  // past ':'
      if (f(k, after, v)) return;
      // After a comma, i is at the next key's quote. After the last member it is at the closing
      // brace, which ends the loop.
      i = ws(skip_value(v));
      if (at(i) == ',') i = ws(i + 1);
    }
  }

  // Start of element n of the array at i, or npos.
  std::size_t element(std::size_t i, std::size_t n) const {
    i = ws(i + 1);
    // Steps over n elements, each of which must be followed by a comma. For n = 2 in [10,20] the
    // byte after 20 is the closing bracket, so the answer is npos.
    for (std::size_t k = 0; k < n; ++k) {
      if (at(i) == ']' || i >= t_.size()) return npos;
      i = ws(skip_value(i));
      if (at(i) != ',') return npos;
      i = ws(i + 1);
    }
    // Covers the empty array, where i is already at the closing bracket.
    return at(i) == ']' ? npos : i;
  }

  // Byte index at which `e` points, or npos.
  std::size_t locate(const DecodeError& e) const {
    std::size_t i = ws(0);
    // Follows the path from the root, moving i to the start of each named member or element in
    // turn. A step that does not fit the text gives npos, and the error is then reported without a
    // position.
    for (const auto& step : e.path) {
      if (step.is_index) {
        if (at(i) != '[') return npos;
        i = element(i, step.index);
      } else {
        if (at(i) != '{') return npos;
        std::size_t found = npos;
        // The value holds the last of repeated members.
        members(i, [&](const std::string& k, std::size_t, std::size_t v) {
          // Does not stop at the first match: a later member of the same name overwrites `found`,
          // which ends up at the one whose value the tree holds.
          if (k == step.key) found = v;
          return false;
        });
        i = found;
      }
      if (i == npos) return npos;
    }
    switch (e.anchor) {
      case Anchor::Start: return i;
      case Anchor::End: return skip_value(i);
      case Anchor::Element: {
        if (at(i) != '[') return npos;
        const std::size_t el = element(i, e.index);
        // One past the element's first byte, since a column counts the stopping byte too. For
        // surplus element 2 of [1,2,3], which starts at index 5, the result is 6.
        return el == npos ? npos : std::min(el + 1, t_.size());
      }
      case Anchor::DuplicateKey: {
        if (at(i) != '{') return npos;
        std::size_t found = npos;
        int seen = 0;
        members(i, [&](const std::string& k, std::size_t key_end, std::size_t) {
          // `seen` rises only for members named `key`, and the walk stops at the second. In
          // {"a":1,"a":2} that key ends at index 10, which is returned.
          if (k == e.key && ++seen == 2) {
            found = ws(key_end);
            return true;
          }
          return false;
        });
        return found;
      }
    }
    return npos;
  }

 private:
  std::string_view t_;
};

std::string describe_with(const Value& v, bool hide_strings) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      std::string s;
      // parse_peer() can yield infinite numbers, and values built in code may hold NaN, so these
      // get names of their own.
      if (std::isnan(d)) {
        s = "NaN";
      } else if (std::isinf(d)) {
        s = d > 0 ? "inf" : "-inf";
      } else {
        append_double(s, d);
      }
      return "floating point `" + s + "`";
    }
    case Value::value_t::string:
      // With `hide_strings` only the kind is shown, which keeps the content out of messages and
      // whatever records them.
      return hide_strings ? std::string("string") : "string " + debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::binary: return "byte array";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
  }
  return "null";
}

}  // namespace
}  // namespace detail

std::string describe(const Value& v) { return detail::describe_with(v, false); }

// ---- Node ----

DecodeError Node::make_error(std::string message, Anchor anchor) const {
  DecodeError e;
  e.message = std::move(message);
  e.anchor = anchor;
  // The path is worked out only when an error is made, so successful reads pay nothing for it. The
  // search goes by address, so the node must refer to a value inside the document's own tree.
  // Errors from plain values stay unlocated.
  if (src_ != nullptr && src_->has_text) e.located = detail::find_path(src_->root, v_, e.path);
  if (!e.located) e.path.clear();
  return e;
}

// Used when the kind of value is wrong; invalid_value() is for the right kind with content out of
// range. Both respect `hide_strings`.
DecodeError Node::invalid_type(std::string_view expected) const {
  const bool hide = src_ != nullptr && src_->options.hide_strings;
  std::string msg = "invalid type: " + detail::describe_with(*v_, hide) + ", expected ";
  msg.append(expected);
  // A container is refused on sight of its bracket; a scalar after it was read.
  return make_error(std::move(msg), v_->is_structured() ? Anchor::Start : Anchor::End);
}

DecodeError Node::invalid_value(std::string_view expected) const {
  const bool hide = src_ != nullptr && src_->options.hide_strings;
  std::string msg = "invalid value: " + detail::describe_with(*v_, hide) + ", expected ";
  msg.append(expected);
  return make_error(std::move(msg), Anchor::End);
}

DecodeError Node::invalid_length(std::size_t n, std::string_view expected) const {
  std::string msg = "invalid length " + std::to_string(n) + ", expected ";
  msg.append(expected);
  return make_error(std::move(msg), Anchor::End);
}

DecodeError Node::error(std::string message) const { return make_error(std::move(message), Anchor::End); }

// Object's constructor is private and this is where it is called, after the type check, so
// Object::members() can rely on having an object.
std::expected<Object, DecodeError> Node::object(std::string_view expected) const {
  if (!v_->is_object()) return std::unexpected(invalid_type(expected));
  return Object(*this);
}

std::expected<std::size_t, DecodeError> Node::array(std::string_view expected) const {
  if (!v_->is_array()) return std::unexpected(invalid_type(expected));
  return v_->size();
}

// Indexing a const array is unchecked, so the caller must have compared i with the size.
Node Node::element(std::size_t i) const { return Node((*v_)[i], src_); }

// Moving needs all three: a source, text behind it and `take_values`. A value taken once reads as
// null afterwards, so a second take would return null. The text itself is untouched, which keeps
// positions correct.
Value Node::take() const {
  // The document's own value tree is not const; only a reader that was told it may, moves from it.
  // Containers above stay in place, so later errors still find their path.
  if (src_ != nullptr && src_->has_text && src_->options.take_values) return std::move(const_cast<Value&>(*v_));
  return *v_;
}

std::expected<Node, DecodeError> Node::tuple_element(std::size_t i, std::string_view expected) const {
  if (!v_->is_array()) return std::unexpected(invalid_type(expected));
  // The reported length is i, which equals the array's size when elements are asked for in order:
  // with two elements, 0 and 1 succeed and 2 gives "invalid length 2".
  if (i >= v_->size()) return std::unexpected(invalid_length(i, expected));
  return element(i);
}

std::expected<void, DecodeError> Node::tuple_end(std::size_t n) const {
  // Too few elements is not an error here, as tuple_element() reports that; a value that is not an
  // array passes too.
  if (!v_->is_array() || v_->size() <= n) return {};
  if (src_ != nullptr && src_->has_text) {
    DecodeError e = make_error("trailing characters", Anchor::Element);
    // The first surplus element has index n, as counting starts at 0.
    e.index = n;
    return std::unexpected(std::move(e));
  }
  // Without text the whole size is given: four elements where two were read make "invalid length
  // 4".
  return std::unexpected(invalid_length(v_->size(), "fewer elements in array"));
}

std::expected<std::string, DecodeError> Node::string() const {
  if (!v_->is_string()) return std::unexpected(invalid_type("a string"));
  return v_->get<std::string>();
}

std::expected<bool, DecodeError> Node::boolean() const {
  if (!v_->is_boolean()) return std::unexpected(invalid_type("a boolean"));
  return v_->get<bool>();
}

std::expected<std::int64_t, DecodeError> Node::i64() const {
  // Unsigned must be tested first, because nlohmann's is_number_integer() is true for unsigned
  // numbers as well. Without the range check, 9223372036854775808 would turn negative in the cast.
  if (v_->is_number_unsigned()) {
    const auto u = v_->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value("i64"));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v_->is_number_integer()) return v_->get<std::int64_t>();
  // Reached by every number with a fraction or exponent form held as a double, so 1.0 is refused
  // as a type, not converted.
  return std::unexpected(invalid_type("i64"));
}

std::expected<std::uint64_t, DecodeError> Node::u64() const {
  if (v_->is_number_unsigned()) return v_->get<std::uint64_t>();
  // Only signed storage is left at this point. It can hold a non-negative number when the value
  // was built in code, so the sign decides.
  if (v_->is_number_integer()) {
    const auto i = v_->get<std::int64_t>();
    if (i < 0) return std::unexpected(invalid_value("u64"));
    return static_cast<std::uint64_t>(i);
  }
  return std::unexpected(invalid_type("u64"));
}

std::expected<double, DecodeError> Node::f64() const {
  if (!v_->is_number()) return std::unexpected(invalid_type("f64"));
  // Integers are converted too; above 2^53 the nearest double may differ from the integer.
  return v_->get<double>();
}

std::expected<std::vector<std::string>, DecodeError> Node::string_list() const {
  auto n = array("a sequence");
  if (!n) return std::unexpected(std::move(n.error()));
  std::vector<std::string> out;
  out.reserve(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    // The first element that is not a string ends the reading, and its error points at that
    // element, not at the list.
    auto s = element(i).string();
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::map<std::string, std::string>, DecodeError> Node::string_map() const {
  auto obj = object("a map");
  if (!obj) return std::unexpected(std::move(obj.error()));
  std::map<std::string, std::string> out;
  // Binding by reference matters: the error path is found by the address of the value, which a
  // copy would not share. Going through member() rather than field() skips the duplicate check.
  for (const auto& kv : obj->members()) {
    auto s = obj->member(kv.second).string();
    if (!s) return std::unexpected(std::move(s.error()));
    // Members come in ascending key order, so the end is always the right hint and each insertion
    // avoids a search.
    out.emplace_hint(out.end(), kv.first, std::move(*s));
  }
  return out;
}

// ---- Object ----

std::expected<std::optional<Node>, DecodeError> Object::field(std::string_view key) const {
  // Must stay a reference, because the address of this very map is the key under which its
  // duplicates are recorded.
  const auto& m = members();
  const auto it = m.find(key);
  if (it == m.end()) return std::optional<Node>();
  const detail::Source* src = n_.source();
  if (src != nullptr && src->has_text) {
    const auto d = src->duplicates.find(&m);
    if (d != src->duplicates.end() && std::find(d->second.begin(), d->second.end(), key) != d->second.end()) {
      std::string msg = "duplicate field `";
      msg.append(key);
      msg += '`';
      // error() finds the path to the enclosing object; the anchor is then changed so that the
      // position is that of the repeated key instead of the closing brace.
      DecodeError e = n_.error(std::move(msg));
      e.anchor = Anchor::DuplicateKey;
      e.key = std::string(key);
      return std::unexpected(std::move(e));
    }
  }
  // The source goes along with the member, so errors found deeper down can be located and follow
  // the same options.
  return std::optional<Node>(Node(it->second, src));
}

std::expected<std::optional<Node>, DecodeError> Object::optional(std::string_view key) const {
  auto f = field(key);
  // Only a present null becomes absent. A duplicate error fails the first test and is returned
  // unchanged, even if the last value is null.
  if (f && *f && (*f)->is_null()) return std::optional<Node>();
  return f;
}

DecodeError Object::missing(std::string_view key) const {
  std::string msg = "missing field `";
  msg.append(key);
  msg += '`';
  return n_.error(std::move(msg));
}

// ---- Document ----

Document::Document() : src_(std::make_unique<detail::Source>()) {}
// The Source lives on the heap and only its pointer moves, so nodes and the addresses recorded for
// duplicates remain valid after a move. The moved-from document has no source and must not be
// read.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, ParseError> Document::read(std::string_view text, DecodeOptions options) {
  Document d;
  // The text is copied, so the caller's buffer may go away; later positions are found in this
  // copy.
  d.src_->text.assign(text);
  d.src_->options = options;
  d.src_->has_text = true;
  // Parsing writes straight into the final root, because duplicates are recorded by the address of
  // their object and the tree must not be copied afterwards.
  if (auto r = detail::parse_into(d.src_->text, d.src_->root, &d.src_->duplicates, options.peer_depth); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return d;
}

// The node points into this document's Source, so it must not be used after the document is
// destroyed.
Node Document::root() const { return Node(src_->root, src_.get()); }
const Value& Document::value() const { return src_->root; }

ParseError Document::position(const DecodeError& e) const {
  if (!e.located) return ParseError{e.message, 0, 0};
  const std::size_t i = detail::Scan(src_->text).locate(e);
  if (i == detail::Scan::npos) return ParseError{e.message, 0, 0};
  return detail::position_of_index(src_->text, i, e.message);
}

std::string Document::locate(const DecodeError& e) const { return position(e).to_string(); }

std::expected<std::optional<std::map<std::string, std::string>>, std::string> read_string_map_or_null(
    std::string_view text) {
  return decode_text(text, [](Node n) -> std::expected<std::optional<std::map<std::string, std::string>>, DecodeError> {
    // The literal null is a valid result without a map, distinct from an empty object, which gives
    // an empty map.
    if (n.is_null()) return std::nullopt;
    auto m = n.string_map();
    if (!m) return std::unexpected(std::move(m.error()));
    return std::move(*m);
  });
}

std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          // C1 control characters U+0080..U+009F
          const auto cp = static_cast<unsigned char>(s[i + 1]);
          out += "\\u{";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
          out += '}';
          // The second byte is already written as part of the escape, so the loop must not see it
          // again.
          ++i;
        } else {
          // Everything else, including the bytes of longer UTF-8 sequences, is copied as it is.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace cv::json
