#pragma once
// serde-style reading of JSON values into the shared types (internal).
#include <cv/json/json.hpp>
#include <cv/mcp/schema.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv::detail {

using ReadResult = std::optional<std::string>;  // an error message, or nothing

inline std::string invalid_type(const json::Value& v, std::string_view expected) {
  return "invalid type: " + mcp::describe_value(v) + ", expected " + std::string(expected);
}
inline std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

struct Field {
  const char* key;
  bool required;
  std::function<ReadResult(const json::Value&)> read;
};

// Members in the object's order (unknown ones ignored), then the first
// missing required field in declaration order.
inline ReadResult read_struct(const json::Value& v, std::string_view expected, std::span<const Field> fields) {
  if (!v.is_object()) return invalid_type(v, expected);
  for (const auto& [key, value] : v.items()) {
    for (const auto& f : fields) {
      if (key == f.key) {
        if (auto err = f.read(value)) return err;
      }
    }
  }
  for (const auto& f : fields) {
    if (f.required && !v.contains(f.key)) return missing_field(f.key);
  }
  return std::nullopt;
}

inline ReadResult read_string(const json::Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

inline ReadResult read_optional_string(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

}  // namespace cv::detail
