#pragma once
// The report of the declarative field rules and its conversion into
// GatewayError::Validation.
#include <cv/types/gateway_error.hpp>

#include <string>
#include <vector>

namespace cv {

struct PathComponent {
  enum class Kind { None, Key, Index };
  Kind kind = Kind::None;
  std::string text{};  // a field name, a map key, or a list position in decimal
  bool operator==(const PathComponent&) const = default;
};

// One failed rule: where (root first) and the rule's message.
struct ValidationEntry {
  std::vector<PathComponent> path{};
  std::string message{};
  bool operator==(const ValidationEntry&) const = default;
};

// Every failed rule in rule order; empty when all rules hold.
struct ValidationReport {
  std::vector<ValidationEntry> entries{};
  bool empty() const { return entries.empty(); }
  // Adds an entry for one top-level field.
  void add_field(std::string field, std::string message);
  bool operator==(const ValidationReport&) const = default;
};

// "name", "env.PATH", "items[0].name", "[0]".
std::string path_text(const std::vector<PathComponent>& path);

// One ValidationError per entry in report order: Form for an empty path,
// Field with the path text otherwise.
GatewayError to_gateway_error(ValidationReport report);

// The byte-length rule: "length is lower than {min}" / "length is greater than {max}".
void check_length(ValidationReport& report, const char* field, const std::string& value, std::size_t min,
                  std::size_t max);

}  // namespace cv
