/*
 * Builds GatewayError values and renders them as text in two forms: display() gives a readable
 * sentence, debug() a structured dump with quoted strings. Both choose the wording by kind_: kinds
 * that carry one text take it from a table, while those with several strings or a list are spelled
 * out in the switch. The factories here fill the members their kind uses, and the two renderers
 * read those same members back.
 */
#include "cv/types/gateway_error.hpp"

#include "cv/json/json.hpp"

namespace cv {
namespace {

void append_quoted(std::string& out, const std::string& text) { out += json::debug_quote(text); }

struct OneText {
  const char* name;
  const char* prefix;
};

// Indexed by Kind; the two record variants and Validation are handled apart.
constexpr OneText kOneText[] = {
    {"DbNotFound", ""},
    {"DbDuplicate", ""},
    {"DbConnection", "Database: Connection error: "},
    {"DbQuery", "Database: Query execution error: "},
    {"DbMigration", "Database: Migration error: "},
    {"DbTransaction", "Database: Transaction error: "},
    {"DbConversion", "Database: Data conversion error: "},
    {"Server", "Server error: "},
    {"Configuration", "Configuration error: "},
    {"ClientNotFound", "Client not found: "},
    {"ServerNotFound", "Server not found: "},
    {"TemplateNotFound", "Template not found: "},
    {"ConnectorOperation", "Connector operation failed: "},
    {"Discovery", "Resource discovery error: "},
    {"Auth", "Authentication error: "},
    {"Authorization", "Authorization error: "},
    {"Connection", "Connection error: "},
    {"Timeout", "Timeout error: "},
    {"Validation", ""},
};
// Validation has to stay the last enumerator: it is number 18 and the table has 19 rows. A kind
// placed after it would slip past this check and index beyond the table, and rows in the wrong
// order still compile.
static_assert(std::size(kOneText) == static_cast<std::size_t>(GatewayError::Kind::Validation) + 1);

}  // namespace

std::string ValidationError::debug() const {
  std::string out;
  // Both branches stop right after "message: ", so the quoted message and the closing brace are
  // added once below for either kind.
  if (kind == Kind::Field) {
    out = "Field { field: ";
    append_quoted(out, field);
    out += ", message: ";
  } else {
    out = "Form { message: ";
  }
  append_quoted(out, message);
  out += " }";
  return out;
}

GatewayError GatewayError::db_not_found(std::string entity_type, std::string id) {
  // The id goes into text_, the member that also holds the text of the one-text kinds; display()
  // and debug() fetch it from there.
  GatewayError e(Kind::DbNotFound, std::move(id));
  e.entity_type_ = std::move(entity_type);
  return e;
}

GatewayError GatewayError::db_duplicate(std::string entity_type, std::string field, std::string value) {
  GatewayError e(Kind::DbDuplicate);
  e.entity_type_ = std::move(entity_type);
  e.field_ = std::move(field);
  e.value_ = std::move(value);
  return e;
}

GatewayError GatewayError::validation(std::vector<ValidationError> entries) {
  GatewayError e(Kind::Validation);
  e.entries_ = std::move(entries);
  return e;
}

std::string GatewayError::display() const {
  switch (kind_) {
    case Kind::DbNotFound:
      return "Database: Entity not found: " + entity_type_ + " with id '" + text_ + "'";
    case Kind::DbDuplicate:
      return "Database: Duplicate entity: " + entity_type_ + " with unique field '" + field_ + "' having value '" +
             value_ + "'";
    case Kind::Validation:
      return "Validation error";
    default:
      // An empty text_ leaves the prefix with its trailing blank, as in "Server error: ".
      return kOneText[static_cast<std::size_t>(kind_)].prefix + text_;
  }
}

std::string GatewayError::debug() const {
  // The name comes from the table for all kinds, so even the rows with an empty prefix need a
  // correct name.
  std::string out = kOneText[static_cast<std::size_t>(kind_)].name;
  switch (kind_) {
    case Kind::DbNotFound:
      out += " { entity_type: ";
      append_quoted(out, entity_type_);
      out += ", id: ";
      append_quoted(out, text_);
      out += " }";
      break;
    case Kind::DbDuplicate:
      out += " { entity_type: ";
      append_quoted(out, entity_type_);
      out += ", field: ";
      append_quoted(out, field_);
      out += ", value: ";
      append_quoted(out, value_);
      out += " }";
      break;
    case Kind::Validation:
      out += "([";
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i) out += ", ";
        out += entries_[i].debug();
      }
      out += "])";
      break;
    default:
      out += '(';
      append_quoted(out, text_);
      out += ')';
  }
  return out;
}

}  // namespace cv
