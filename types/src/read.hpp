#pragma once
// Reading JSON objects into the shared types' structs (internal): members in
// the object's order, unknown members ignored, then the first missing
// required member in declaration order.
#include <cv/json/json.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv::detail {

using ReadResult = std::optional<json::DecodeError>;  // an error, or nothing

struct Field {
  const char* key;
  bool required;  // optional members read null as absent
  std::function<ReadResult(json::Node)> read;
};

inline ReadResult read_struct(json::Node n, std::string_view expected, std::span<const Field> fields) {
  auto obj = n.object(expected);
  if (!obj) return std::move(obj.error());
  for (const auto& [key, value] : obj->members()) {
    for (const auto& f : fields) {
      if (key != f.key) continue;
      auto member = f.required ? obj->field(key) : obj->optional(key);
      if (!member) return std::move(member.error());
      if (*member) {
        if (auto err = f.read(**member)) return err;
      }
    }
  }
  for (const auto& f : fields) {
    if (f.required && !obj->members().contains(f.key)) return obj->missing(f.key);
  }
  return std::nullopt;
}

// Stores a successful result into `out`, or gives its error.
template <class T, class U>
ReadResult store(std::expected<T, json::DecodeError> r, U& out) {
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

}  // namespace cv::detail
