// The mapping of gateway errors into the reply envelope, the camel-casing of field keys, and the URL
// check that decides "Invalid URL format".
#include <cv/gateway/methods/error_mapping.hpp>
#include <cv/gateway/methods/operations.hpp>
#include <cv/log/log.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::gateway::methods {
namespace {

using E = GatewayError;
using V = ValidationError;

// Maps as for a method without reply data, so the tests see the error half of the envelope as JSON
// text.
std::string envelope(GatewayError e) { return map_gateway_error<NoData>(std::move(e)).to_json_text(); }

TEST(MapGatewayError, EveryVariantHasItsCodeAndMessage) {
  struct Case {
    GatewayError error;
    std::string code, message;
  };
  // Rows whose text is built from parts, such as client_not_found("c1") giving "Client 'c1' not
  // found", stand beside rows whose text must come through unchanged.
  const std::vector<Case> cases = {
      {E::db_not_found("Server", "abc"), "DB_NOT_FOUND", "Server with ID 'abc' not found"},
      {E::db_duplicate("Client", "config_path", "/x"), "DB_DUPLICATE",
       "Duplicate Client found for field 'config_path' with value '/x'"},
      {E::db_connection("c"), "DB_CONNECTION_ERROR", "c"},
      // The variant's own text, not its display form ("Database: Query execution error: ...").
      {E::db_query("Failed to fetch servers: disk I/O error"), "DB_QUERY_ERROR", "Failed to fetch servers: disk I/O error"},
      {E::db_migration("m"), "DB_MIGRATION_ERROR", "m"},
      {E::db_transaction("t"), "DB_TRANSACTION_ERROR", "t"},
      {E::db_conversion("v"), "DB_CONVERSION_ERROR", "v"},
      {E::server("s"), "SERVER_ERROR", "s"},
      {E::configuration("Failed to get home directory"), "CONFIG_ERROR", "Failed to get home directory"},
      {E::client_not_found("c1"), "CLIENT_NOT_FOUND", "Client 'c1' not found"},
      {E::server_not_found("s1"), "SERVER_NOT_FOUND", "Server 's1' not found"},
      {E::template_not_found("k1"), "TEMPLATE_NOT_FOUND", "Template 'k1' not found"},
      {E::connector_operation("Failed to install connector: x"), "CONNECTOR_OP_FAILED", "Failed to install connector: x"},
      {E::discovery("d"), "DISCOVERY_ERROR", "d"},
      {E::auth("a"), "AUTH_ERROR", "a"},
      {E::authorization("z"), "AUTHZ_ERROR", "z"},
      {E::connection("Failed to connect to server: Connection error: refused"), "CONNECTION_ERROR",
       "Failed to connect to server: Connection error: refused"},
      {E::timeout("Discovery timed out after 30 seconds"), "TIMEOUT_ERROR", "Discovery timed out after 30 seconds"},
  };
  for (const auto& c : cases) {
    cv::json::Value expected = {{"success", false}, {"error", {{"code", c.code}, {"message", c.message}}}};
    // Equality of the whole value also fails on an unexpected member, such as a `validation` map
    // on an error without fields. The prefix check on the raw text then pins the order of the
    // members.
    EXPECT_EQ(cv::json::parse(envelope(c.error)).value(), expected) << c.code;
    // No "data" at all in a failure, and "success" first.
    EXPECT_TRUE(envelope(c.error).starts_with(R"({"success":false,"error":{"code":")")) << c.code;
  }
}

TEST(MapGatewayError, ValidationKeysAreCamelCasedAndTheLastEntryWins) {
  struct Case {
    std::vector<ValidationError> entries;
    std::string validation;  // the expected map as JSON
  };
  // A clash is judged after the keys are converted: `env.A_B` becomes `env.AB`, meets the entry
  // that already has that name, and the later "two" remains. Form entries all share the key
  // `_form`, which keeps its underscore; to_camel_case would have turned it into `Form`.
  const std::vector<Case> cases = {
      {{V::make_field("template_key", "a"), V::make_form("b")}, R"({"_form":"b","templateKey":"a"})"},
      {{V::make_field("name", "first"), V::make_field("name", "second")}, R"({"name":"second"})"},
      {{V::make_field("env.A_B", "one"), V::make_field("env.AB", "two")}, R"({"env.AB":"two"})"},
      {{V::make_form("x"), V::make_form("y")}, R"({"_form":"y"})"},
      {{}, R"({})"},
  };
  for (const auto& c : cases) {
    // An error with no entries still has a `validation` member, the empty object, so the lookups
    // below hold for the last row too.
    auto v = cv::json::parse(envelope(E::validation(c.entries))).value();
    EXPECT_EQ(v["error"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(v["error"]["message"], "VALIDATION_ERROR");
    EXPECT_EQ(v["error"]["validation"], cv::json::parse(c.validation).value()) << c.validation;
  }
}

TEST(MapGatewayError, EveryMappingLeavesOneWarning) {
  cv::log::Capture capture;
  (void)envelope(E::db_not_found("Server", "abc"));
  (void)envelope(E::validation({V::make_field("name", "m")}));
  const auto records = capture.records();
  // An ASSERT because the indexing below would read past the end if a warning were absent. The
  // exact count also catches a mapping that logs twice.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, cv::log::Level::Warn);
  EXPECT_EQ(records[0].target, "system:command:error_map");
  // The log has the debug form, not the envelope's message. The error is built anew for the
  // comparison because envelope() consumed the first one.
  EXPECT_EQ(records[0].text, "Mapping GatewayError: " + E::db_not_found("Server", "abc").debug());
  EXPECT_EQ(records[1].text, "Mapping GatewayError: " + E::validation({V::make_field("name", "m")}).debug());
}

TEST(ToCamelCase, DropsUnderscoresAndRaisesOnlyAsciiLowerCase) {
  // An underscore is dropped and marks the next character for raising: in `a__b` the second
  // underscore leaves the mark in place, so `b` becomes `B`. A leading underscore raises too, and
  // a trailing one just goes. Digits and the bytes of `é` are not ASCII lower-case letters and
  // pass unchanged, and existing capitals stay, as in `env.MY_VAR`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"template_key", "templateKey"}, {"client_id", "clientId"}, {"name", "name"},   {"a__b", "aB"},
      {"_x", "X"},                     {"x_", "x"},               {"env.MY_VAR", "env.MYVAR"},
      {"env.my_var", "env.myVar"},     {"a_1", "a1"},             {"a_é", "aé"},  {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_camel_case(in), out) << in;
}

}  // namespace
}  // namespace cv::gateway::methods
