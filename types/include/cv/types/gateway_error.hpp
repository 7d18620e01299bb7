/*
 * Carries failures as values: a factory builds a GatewayError from a kind and the texts that kind
 * needs, a function returns it through Result, and the caller can branch on kind() or print it. A
 * validation failure holds a list of ValidationError entries instead of one text. The constructors
 * are private, so code outside the class has to go through a factory and cannot set the members
 * itself.
 */
#pragma once
// The one error type of the gateway. Producers put only the detail text in a
// variant; display() adds the fixed prefix.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace cv {

// One failed check, tied to a single field or to the form as a whole. The members are public, so
// the rule that Form leaves field empty is kept by the two makers, not by the type.
struct ValidationError {
  enum class Kind { Field, Form };
  Kind kind = Kind::Form;
  std::string field;  // empty for Form
  std::string message;

  static ValidationError make_field(std::string field, std::string message) {
    // Braces fill the members in declaration order. Both texts are strings, so swapping the
    // declarations of field and message would still compile and exchange them.
    return {Kind::Field, std::move(field), std::move(message)};
  }
  // The empty field matters to the defaulted comparison, which looks at it too: two Form errors
  // with the same message must be equal.
  static ValidationError make_form(std::string message) { return {Kind::Form, {}, std::move(message)}; }
  bool operator==(const ValidationError&) const = default;
  // "Field { field: \"name\", message: \"...\" }" or "Form { message: \"...\" }"
  std::string debug() const;
};

class GatewayError {
 public:
  // Declaration order matters: it is the order of display and debug forms.
  enum class Kind {
    DbNotFound, DbDuplicate, DbConnection, DbQuery, DbMigration, DbTransaction, DbConversion,
    Server, Configuration, ClientNotFound, ServerNotFound, TemplateNotFound, ConnectorOperation,
    Discovery, Auth, Authorization, Connection, Timeout, Validation
  };

  static GatewayError db_not_found(std::string entity_type, std::string id);
  static GatewayError db_duplicate(std::string entity_type, std::string field, std::string value);
  static GatewayError db_connection(std::string t) { return {Kind::DbConnection, std::move(t)}; }
  static GatewayError db_query(std::string t) { return {Kind::DbQuery, std::move(t)}; }
  static GatewayError db_migration(std::string t) { return {Kind::DbMigration, std::move(t)}; }
  static GatewayError db_transaction(std::string t) { return {Kind::DbTransaction, std::move(t)}; }
  static GatewayError db_conversion(std::string t) { return {Kind::DbConversion, std::move(t)}; }
  static GatewayError server(std::string t) { return {Kind::Server, std::move(t)}; }
  static GatewayError configuration(std::string t) { return {Kind::Configuration, std::move(t)}; }
  static GatewayError client_not_found(std::string t) { return {Kind::ClientNotFound, std::move(t)}; }
  static GatewayError server_not_found(std::string t) { return {Kind::ServerNotFound, std::move(t)}; }
  static GatewayError template_not_found(std::string t) { return {Kind::TemplateNotFound, std::move(t)}; }
  static GatewayError connector_operation(std::string t) { return {Kind::ConnectorOperation, std::move(t)}; }
  static GatewayError discovery(std::string t) { return {Kind::Discovery, std::move(t)}; }
  static GatewayError auth(std::string t) { return {Kind::Auth, std::move(t)}; }
  static GatewayError authorization(std::string t) { return {Kind::Authorization, std::move(t)}; }
  static GatewayError connection(std::string t) { return {Kind::Connection, std::move(t)}; }
  static GatewayError timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }
  static GatewayError validation(std::vector<ValidationError> entries);

  Kind kind() const { return kind_; }
  // The single detail text of a one-text variant (empty for the others).
  const std::string& text() const { return text_; }
  // DbNotFound / DbDuplicate fields.
  const std::string& entity_type() const { return entity_type_; }
  // Reads the same string as text(): for server("x") both return "x". No accessor checks the kind,
  // so look at kind() before relying on one.
  const std::string& id() const { return text_; }  // DbNotFound's id
  const std::string& field() const { return field_; }
  const std::string& value() const { return value_; }
  const std::vector<ValidationError>& validation_entries() const { return entries_; }

  std::string display() const;  // "Server error: ..." etc.
  std::string debug() const;    // structural form, for logs only
  // Compares the kind and all stored texts, so timeout("a") equals neither connection("a") nor
  // timeout("b").
  bool operator==(const GatewayError&) const = default;

 private:
  GatewayError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  // Leaves the texts and the entry list empty for the factory to fill.
  GatewayError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::string entity_type_, field_, value_;
  std::vector<ValidationError> entries_;
};

// A function fails with return Unexpected(GatewayError::timeout("t")) and succeeds by returning a
// plain value; Result<void> carries only the outcome.
template <class T>
using Result = std::expected<T, GatewayError>;
using Unexpected = std::unexpected<GatewayError>;

}  // namespace cv
