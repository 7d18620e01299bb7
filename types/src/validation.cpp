/*
 * Collects validation messages, each with the path of the member it concerns, and turns a finished
 * report into a GatewayError. Checks append to the report and go on, so one report can hold
 * several faults; to_gateway_error then uses them up in the order they were added.
 */
#include "cv/types/validation.hpp"

namespace cv {

void ValidationReport::add_field(std::string field, std::string message) {
  entries.push_back({{PathComponent{PathComponent::Kind::Key, std::move(field)}}, std::move(message)});
}

std::string path_text(const std::vector<PathComponent>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto& c = path[i];
    if (c.kind == PathComponent::Kind::Index) {
      out += '[';
      out += c.text;
      out += ']';
    } else {
      // Only a Key after the first component gets a dot: items, 0, name gives items[0].name.
      if (i > 0 && c.kind == PathComponent::Kind::Key) out += '.';
      out += c.text;
    }
  }
  return out;
}

GatewayError to_gateway_error(ValidationReport report) {
  std::vector<ValidationError> list;
  list.reserve(report.entries.size());
  for (auto& e : report.entries) {
    // An empty path marks a fault of the form as a whole.
    if (e.path.empty()) {
      list.push_back(ValidationError::make_form(std::move(e.message)));
    } else {
      list.push_back(ValidationError::make_field(path_text(e.path), std::move(e.message)));
    }
  }
  return GatewayError::validation(std::move(list));
}

// Both limits are themselves allowed, and a call adds at most one entry.
void check_length(ValidationReport& report, const char* field, const std::string& value, std::size_t min,
                  std::size_t max) {
  // Bytes of UTF-8, not characters: the limits are storage limits.
  if (value.size() < min) {
    report.add_field(field, "length is lower than " + std::to_string(min));
  } else if (value.size() > max) {
    report.add_field(field, "length is greater than " + std::to_string(max));
  }
}

}  // namespace cv
