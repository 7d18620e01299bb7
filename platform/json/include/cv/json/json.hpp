#pragma once
// Strict JSON reader and the writers. Values are nlohmann's: `Value` keeps
// object members sorted by key (everything sent to a connector), `Ordered`
// keeps declaration order (records, the reply envelope).
//
// The reader is our own (nlohmann's parser is lenient in ways we must not be
// and reports different texts); its fault texts and positions are the ones
// our peers and stored data already know (serde_json's).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Both trees are instantiated once, in this library, rather than in every file that includes this header.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace cv::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

struct ParseError {
  std::string description;  // e.g. "EOF while parsing a value"
  std::size_t line = 0;     // from 1; 0 when no position is known
  std::size_t column = 0;   // bytes of that line up to and including the stopping byte
  // "{description} at line {line} column {column}", or the description alone without a position.
  std::string to_string() const;
};

// Accepts exactly one value surrounded by optional whitespace (blank, tab, LF, CR), at most 127
// nested levels. Strings must be valid UTF-8 and escapes may not leave lone surrogates, so every
// value read here can be written back. Integers become int64/uint64 where they fit, else double.
// Duplicate object keys: the last one wins.
std::expected<Value, ParseError> parse(std::string_view text);
std::expected<Ordered, ParseError> parse_ordered(std::string_view text);

// Nesting allowed in text from a peer; deep enough for what servers really send, shallow enough
// that the recursive writers and copies of such a value stay well inside a thread's stack.
inline constexpr int kPeerDepth = 4096;

// Text from a peer we do not control (an MCP server): read as JavaScript's JSON.parse reads it,
// since that is what such peers are written and tested against, and a message refused here is an
// answer lost. Unlike parse(): a lone surrogate escape, and each maximal part of an ill-formed
// UTF-8 sequence in a string (as JavaScript's decoder takes them), become U+FFFD; a number beyond
// a double's range is infinite (written back as null); up to kPeerDepth levels nest. Faults are
// described as by parse().
std::expected<Value, ParseError> parse_peer(std::string_view text);

// Compact writer (no whitespace) and the pretty writer (2 spaces, ": " after keys, empty
// containers as [] and {}, no final newline), members in the order the value holds them.
// Never throw: a string that is not valid UTF-8 (only possible for values built by hand from
// unchecked bytes) has each maximal part of an ill-formed sequence written as one U+FFFD, as
// parse_peer() reads it.
std::string dump(const Value& v);
std::string dump(const Ordered& v);
std::string dump_pretty(const Value& v);
std::string dump_pretty(const Ordered& v);

// A double as the writers put it: shortest text that reads back to the same double, with ".0"
// on integral values ("1.0", "1734400000000.0", "0.1", "1e20", "1.5e-7"); "null" when not finite.
std::string format_double(double d);

// ---------------------------------------------------------------------------------------------
// Typed reading.
//
// A reader function takes a `Node` and returns std::expected<T, DecodeError>; it walks the value
// with the checked accessors below, which produce the familiar messages:
//   "missing field `x`", "duplicate field `x`", "invalid type: <found>, expected <expected>",
//   "invalid value: <found>, expected <expected>", "invalid length N, expected <expected>".
// Run it with `decode_value(value, fn)` (message only) or `decode_text(text, fn)` (the text is read
// strictly first; a reader error gets " at line L column C" appended, pointing where a
// streaming reader would have stopped). Duplicate members can only be seen in text, so
// "duplicate field" is reported only by `decode_text`.
//
//   std::expected<Creds, json::DecodeError> read_creds(json::Node n) {
//     auto obj = n.object("struct Creds");
//     if (!obj) return std::unexpected(obj.error());
//     auto id = obj->field("client_id");                // duplicate check happens here
//     if (!id) return std::unexpected(id.error());
//     if (!*id) return std::unexpected(obj->missing("client_id"));
//     auto s = (*id)->string();                         // "invalid type: ..., expected a string"
//     if (!s) return std::unexpected(s.error());
//     return Creds{*s};
//   }
//   auto creds = json::decode_text(text, read_creds);        // std::expected<Creds, std::string>
//
// Errors are checked member by member in the order the reader asks for them; read every present
// member before reporting a missing one (a streaming reader reports the missing field last).
// Typed reading works on `Value` (members in key order). Because the whole text is read before
// the reader runs, a syntax fault anywhere in it is reported ahead of a reader fault, and of a
// repeated member only the last value is seen.
// ---------------------------------------------------------------------------------------------

// One step from the root to a value.
struct PathStep {
  std::string key;         // object member (when !is_index)
  std::size_t index = 0;   // array element (when is_index)
  bool is_index = false;
};

// Where in the text an error points; used only when reading from text.
enum class Anchor : std::uint8_t {
  End,           // just after the value (after the closing bracket for containers)
  Start,         // just before the value's first byte
  DuplicateKey,  // just after the second occurrence of member `key` (and blanks after it)
  Element,       // at the first byte of element `index` (surplus elements of a fixed-size array)
};

struct DecodeError {
  std::string message;          // the text without position
  std::vector<PathStep> path;   // filled only when reading from text
  Anchor anchor = Anchor::End;
  std::string key;              // for Anchor::DuplicateKey
  std::size_t index = 0;        // for Anchor::Element
  bool located = false;         // path/anchor are meaningful
};

// How a found value is shown in "invalid type" messages: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc" (quoted and escaped), sequence, map.
std::string describe(const Value& v);

// A text in the conventional debug form: double-quoted, with quote, backslash and
// control characters (C0, DEL, C1) escaped; for debug forms and log records.
std::string debug_quote(std::string_view s);

struct DecodeOptions {
  // Show a found string as `string` without its content (for texts that may hold secrets).
  bool hide_strings = false;
  // Text only: `Node::take` moves values out of the document instead of copying them. For
  // readers that look at each value no more after taking it (a taken value reads as null).
  bool take_values = false;
  // Text only: up to kPeerDepth levels nest, as parse_peer() allows, instead of parse()'s 127. For
  // stored text that holds what a peer sent, so that whatever was accepted from it reads back.
  bool peer_depth = false;
};

namespace detail {
struct Source;  // facts about the text a value came from (duplicates); null for plain values
// The source to use for a plain value: null, or a shared one that only carries the options.
const Source* value_source(DecodeOptions options);
}  // namespace detail

class Object;

// A value being read. Cheap to copy; valid while the value it refers to lives.
class Node {
 public:
  explicit Node(const Value& v) : v_(&v) {}
  Node(const Value& v, const detail::Source* src) : v_(&v), src_(src) {}

  const Value& value() const { return *v_; }
  const Value* operator->() const { return v_; }
  const Value& operator*() const { return *v_; }
  bool is_null() const { return v_->is_null(); }

  // An object, for a struct or a map: else "invalid type: <found>, expected <expected>".
  std::expected<Object, DecodeError> object(std::string_view expected) const;
  // An array (sequence): its size; else "invalid type: <found>, expected <expected>"
  // (pass "a sequence" for a list).
  std::expected<std::size_t, DecodeError> array(std::string_view expected = "a sequence") const;
  // Element i of an array (precondition: i < size).
  Node element(std::size_t i) const;

  // Fixed-size array form of a struct ("struct X with 5 elements"): element i, or
  // "invalid length i, expected <expected>" when the array has only i elements.
  std::expected<Node, DecodeError> tuple_element(std::size_t i, std::string_view expected) const;
  // After reading n elements: surplus elements are an error ("invalid length N, expected fewer
  // elements in array" from a value, "trailing characters" at the first surplus one from text).
  std::expected<void, DecodeError> tuple_end(std::size_t n) const;

  // Scalars. Expected texts: "a string", "a boolean", "i64", "u64", "f64".
  // Integers of the wrong sign or size give "invalid value: integer `-1`, expected u64".
  std::expected<std::string, DecodeError> string() const;
  std::expected<bool, DecodeError> boolean() const;
  std::expected<std::int64_t, DecodeError> i64() const;
  std::expected<std::uint64_t, DecodeError> u64() const;
  std::expected<double, DecodeError> f64() const;   // any number
  // A list of strings ("a sequence" of "a string").
  std::expected<std::vector<std::string>, DecodeError> string_list() const;
  // A map of strings ("a map" of "a string"); a name given twice in text keeps its last value.
  std::expected<std::map<std::string, std::string>, DecodeError> string_map() const;

  // The value to keep: moved out of the document when it was read with `take_values`,
  // else a copy. Errors found later elsewhere in the document are still positioned.
  Value take() const;

  // Errors positioned at this value, for readers' own checks.
  DecodeError invalid_type(std::string_view expected) const;
  DecodeError invalid_value(std::string_view expected) const;
  DecodeError invalid_length(std::size_t n, std::string_view expected) const;
  DecodeError error(std::string message) const;   // any text, anchored at the end of this value

  const detail::Source* source() const { return src_; }

 private:
  DecodeError make_error(std::string message, Anchor anchor) const;
  const Value* v_;
  const detail::Source* src_ = nullptr;
};

// The members of an object being read as a struct or map.
class Object {
 public:
  const Node& node() const { return n_; }
  const Value::object_t& members() const { return n_->get_ref<const Value::object_t&>(); }

  // Member `key`: nullopt when absent; "duplicate field `key`" when the text held it twice.
  std::expected<std::optional<Node>, DecodeError> field(std::string_view key) const;
  // Same, with null read as absent (an optional member).
  std::expected<std::optional<Node>, DecodeError> optional(std::string_view key) const;
  // "missing field `key`", positioned at the closing brace.
  DecodeError missing(std::string_view key) const;
  // The value of a member known to be present (e.g. while iterating `members()`); no duplicate check.
  Node member(const Value& member_value) const { return Node(member_value, n_.source()); }

 private:
  friend class Node;
  explicit Object(Node n) : n_(n) {}  // n is an object
  Node n_;
};

// Text read and kept for typed reading: the value plus what a later error needs to find its
// position (the text itself and the duplicate members seen).
class Document {
 public:
  static std::expected<Document, ParseError> read(std::string_view text, DecodeOptions options = {});
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node root() const;
  const Value& value() const;
  // "{message} at line L column C" for an error found by a reader on root(); the message alone
  // when it cannot be located.
  std::string locate(const DecodeError& e) const;
  // The line/column form of the error as a ParseError.
  ParseError position(const DecodeError& e) const;

 private:
  Document();
  std::unique_ptr<detail::Source> src_;
};

template <class F>
using decoded_t = typename std::invoke_result_t<F&, Node>::value_type;

// Reads from a value already parsed: the message without position.
template <class F>
std::expected<decoded_t<F>, std::string> decode_value(const Value& v, F&& read, DecodeOptions options = {}) {
  auto r = read(Node(v, detail::value_source(options)));
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// Reads from text: syntax errors and reader errors with " at line L column C".
template <class F>
std::expected<decoded_t<F>, std::string> decode_text(std::string_view text, F&& read, DecodeOptions options = {}) {
  auto doc = Document::read(text, options);
  if (!doc) return std::unexpected(doc.error().to_string());
  auto r = read(doc->root());
  if (!r) return std::unexpected(doc->locate(r.error()));
  return std::move(*r);
}

// An `env`-style column: the literal null (nullopt) or an object of strings; a name given twice
// keeps its last value. Errors as decode_text.
std::expected<std::optional<std::map<std::string, std::string>>, std::string> read_string_map_or_null(
    std::string_view text);

}  // namespace cv::json
