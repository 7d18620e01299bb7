/*
 * Checks the texts and accessors of GatewayError and the conversion of a ValidationReport into
 * one. Tables hold each input beside its exact expected text, so a changed word, quote or blank
 * fails. The report tests follow a path from its components to its text, and then into the entries
 * of the converted error.
 */
#include "cv/types/gateway_error.hpp"
#include "cv/types/validation.hpp"

#include <gtest/gtest.h>

namespace cv {

// Readable failure output.
void PrintTo(const ValidationError& e, std::ostream* os) { *os << e.debug(); }

namespace {

using K = PathComponent::Kind;

// The one-text kinds find their wording through an index, so a table row out of order would give
// one kind the prefix of another. The size check at compile time cannot see that; these rows do.
TEST(GatewayError, DisplayAndDebugOfEveryVariant) {
  struct Case {
    GatewayError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {GatewayError::db_not_found("Server", "abc"), "Database: Entity not found: Server with id 'abc'",
       R"(DbNotFound { entity_type: "Server", id: "abc" })"},
      {GatewayError::db_duplicate("Client", "config_path", "/x"),
       "Database: Duplicate entity: Client with unique field 'config_path' having value '/x'",
       R"(DbDuplicate { entity_type: "Client", field: "config_path", value: "/x" })"},
      {GatewayError::db_connection("t"), "Database: Connection error: t", R"(DbConnection("t"))"},
      {GatewayError::db_query("t"), "Database: Query execution error: t", R"(DbQuery("t"))"},
      {GatewayError::db_migration("t"), "Database: Migration error: t", R"(DbMigration("t"))"},
      {GatewayError::db_transaction("t"), "Database: Transaction error: t", R"(DbTransaction("t"))"},
      {GatewayError::db_conversion("t"), "Database: Data conversion error: t", R"(DbConversion("t"))"},
      {GatewayError::server("t"), "Server error: t", R"(Server("t"))"},
      {GatewayError::configuration("t"), "Configuration error: t", R"(Configuration("t"))"},
      {GatewayError::client_not_found("t"), "Client not found: t", R"(ClientNotFound("t"))"},
      {GatewayError::server_not_found("t"), "Server not found: t", R"(ServerNotFound("t"))"},
      {GatewayError::template_not_found("t"), "Template not found: t", R"(TemplateNotFound("t"))"},
      {GatewayError::connector_operation("t"), "Connector operation failed: t", R"(ConnectorOperation("t"))"},
      {GatewayError::discovery("t"), "Resource discovery error: t", R"(Discovery("t"))"},
      {GatewayError::auth("t"), "Authentication error: t", R"(Auth("t"))"},
      {GatewayError::authorization("t"), "Authorization error: t", R"(Authorization("t"))"},
      {GatewayError::connection("t"), "Connection error: t", R"(Connection("t"))"},
      {GatewayError::timeout("t"), "Timeout error: t", R"(Timeout("t"))"},
      {GatewayError::validation({ValidationError::make_field("name", "length is lower than 2"),
                                 ValidationError::make_form("At least one")}),
       "Validation error",
       R"(Validation([Field { field: "name", message: "length is lower than 2" }, Form { message: "At least one" }]))"},
      // Edge forms: empty detail keeps the prefix's blank, empty list, escapes in debug.
      {GatewayError::server(""), "Server error: ", R"(Server(""))"},
      {GatewayError::validation({}), "Validation error", "Validation([])"},
      {GatewayError::db_query("a \"q\" \\ b\nc\td\x01"), "Database: Query execution error: a \"q\" \\ b\nc\td\x01",
       R"(DbQuery("a \"q\" \\ b\nc\td\u{1}"))"},
      {GatewayError::db_not_found("Server", "it's"), "Database: Entity not found: Server with id 'it's'",
       R"(DbNotFound { entity_type: "Server", id: "it's" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(GatewayError, AccessorsCarryThePayload) {
  auto nf = GatewayError::db_not_found("Template", "k1");
  EXPECT_EQ(nf.kind(), GatewayError::Kind::DbNotFound);
  EXPECT_EQ(nf.entity_type(), "Template");
  // db_not_found keeps the id in the member used for plain texts, so id() has to find it there.
  EXPECT_EQ(nf.id(), "k1");
  auto dup = GatewayError::db_duplicate("Server", "name", "x");
  EXPECT_EQ(dup.field(), "name");
  EXPECT_EQ(dup.value(), "x");
  EXPECT_EQ(GatewayError::timeout("late").text(), "late");
  // The texts are equal and only the kinds differ, so equality must take the kind into account.
  EXPECT_NE(GatewayError::auth("x"), GatewayError::authorization("x"));
}

TEST(ValidationReport, PathTexts) {
  struct Case {
    std::vector<PathComponent> path;
    const char* text;
  };
  // The rows cover the joining rules: a Key after another component gets a dot, an Index gets
  // brackets and no dot even after another Index, and None components run together as in "ab". A
  // leading Index has nothing before it and gives "[0]".
  const Case cases[] = {
      {{{K::Key, "name"}}, "name"},
      {{{K::Key, "env"}, {K::Key, "PATH"}}, "env.PATH"},
      {{{K::Key, "items"}, {K::Index, "0"}, {K::Key, "name"}}, "items[0].name"},
      {{{K::Index, "0"}}, "[0]"},
      {{{K::None, "a"}, {K::None, "b"}}, "ab"},
      {{{K::None, "list"}, {K::Index, "12"}, {K::Index, "3"}}, "list[12][3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(c.path), c.text);
}

// Two entries for name stand with a form entry between them, so a conversion that merged repeated
// fields, sorted them or grouped form entries would fail.
TEST(ValidationReport, ConvertsToValidationErrorInReportOrder) {
  ValidationReport report;
  report.entries.push_back({{{K::Key, "name"}}, "first"});
  report.entries.push_back({{}, "whole form"});
  report.entries.push_back({{{K::Key, "name"}}, "second"});
  report.entries.push_back({{{K::Key, "env"}, {K::Key, "PATH"}}, "bad"});
  // The report is given up here: its messages are moved on into the error, so later checks look at
  // `e` alone.
  auto e = to_gateway_error(std::move(report));
  EXPECT_EQ(e.kind(), GatewayError::Kind::Validation);
  EXPECT_EQ(e.validation_entries(), (std::vector<ValidationError>{
                                        ValidationError::make_field("name", "first"),
                                        ValidationError::make_form("whole form"),
                                        ValidationError::make_field("name", "second"),
                                        ValidationError::make_field("env.PATH", "bad"),
                                    }));

  // An empty report still becomes a Validation error. The conversion does not judge whether
  // anything failed, so a caller has to look at the report first.
  auto empty = to_gateway_error({});
  EXPECT_TRUE(empty.validation_entries().empty());
  EXPECT_EQ(empty.display(), "Validation error");
}

}  // namespace
}  // namespace cv
