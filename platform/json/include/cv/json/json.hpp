#pragma once
// Strict JSON reader and the writers. Values are nlohmann's: `Value` keeps
// object members sorted by key (everything sent to a connector), `Ordered`
// keeps declaration order (records, the reply envelope).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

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

// Accepts exactly one value surrounded by optional whitespace, at most 127 nested levels.
std::expected<Value, ParseError> parse(std::string_view text);
std::expected<Ordered, ParseError> parse_ordered(std::string_view text);

// Compact writer (no whitespace) and the pretty writer (2 spaces, no final newline).
std::string dump(const Value& v);
std::string dump(const Ordered& v);
std::string dump_pretty(const Value& v);
std::string dump_pretty(const Ordered& v);

}  // namespace cv::json
