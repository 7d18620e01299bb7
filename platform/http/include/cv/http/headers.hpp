// An ordered list of HTTP header fields with case-insensitive lookup; a name may repeat.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::http {

struct Field {
  std::string name;  // as received or given
  std::string value;
};

class Headers {
 public:
  // Appends a field (a repeated name keeps every value).
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  bool contains(std::string_view name) const;
  // The first value of the name, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of the name, in order (repeated fields are not split at commas).
  std::vector<std::string> get_all(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

}  // namespace cv::http
