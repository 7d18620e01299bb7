/*
 * Turns a gateway error into the error a command replies with: a fixed code looked up by the
 * error's kind, a message, and for validation errors a map from field to message. Field names are
 * converted from underscores to camel case on the way, and each mapping is logged at warning level
 * when that level is enabled.
 */
#include <cv/gateway/methods/error_mapping.hpp>

#include <cv/log/log.hpp>

#include <fmt/format.h>

namespace cv::gateway::methods {

// "client_id" becomes "clientId". Only a to z are raised, and every underscore is dropped,
// including leading and trailing ones.
std::string to_camel_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_underscore = false;
  for (const char c : text) {
    if (c == '_') {
      after_underscore = true;
      continue;
    }
    out += (after_underscore && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    after_underscore = false;
  }
  return out;
}

namespace {

// Indexed by GatewayError::Kind.
constexpr const char* kCodes[] = {
    "DB_NOT_FOUND",       "DB_DUPLICATE",     "DB_CONNECTION_ERROR", "DB_QUERY_ERROR",     "DB_MIGRATION_ERROR",
    "DB_TRANSACTION_ERROR", "DB_CONVERSION_ERROR", "SERVER_ERROR",     "CONFIG_ERROR",       "CLIENT_NOT_FOUND",
    "SERVER_NOT_FOUND",   "TEMPLATE_NOT_FOUND", "CONNECTOR_OP_FAILED", "DISCOVERY_ERROR",   "AUTH_ERROR",
    "AUTHZ_ERROR",        "CONNECTION_ERROR", "TIMEOUT_ERROR",       "VALIDATION_ERROR",
};
// Ties the table's length to the last kind, so a kind added before Validation without a code does
// not compile. The order is not checked and has to be kept by hand.
static_assert(std::size(kCodes) == static_cast<std::size_t>(GatewayError::Kind::Validation) + 1);

}  // namespace

AppError map_gateway_error_to_app_error(GatewayError error) {
  if (cv::log::enabled(cv::log::Level::Warn)) {
    cv::log::emit(cv::log::Level::Warn, "system:command:error_map", "Mapping GatewayError: " + error.debug());
  }
  using Kind = GatewayError::Kind;
  AppError out;
  out.code = kCodes[static_cast<std::size_t>(error.kind())];
  switch (error.kind()) {
    case Kind::DbNotFound:
      out.message = fmt::format("{} with ID '{}' not found", error.entity_type(), error.id());
      break;
    case Kind::DbDuplicate:
      out.message = fmt::format("Duplicate {} found for field '{}' with value '{}'", error.entity_type(),
                                error.field(), error.value());
      break;
    case Kind::ClientNotFound:
      out.message = fmt::format("Client '{}' not found", error.text());
      break;
    case Kind::ServerNotFound:
      out.message = fmt::format("Server '{}' not found", error.text());
      break;
    case Kind::TemplateNotFound:
      out.message = fmt::format("Template '{}' not found", error.text());
      break;
    case Kind::Validation: {
      out.message = "VALIDATION_ERROR";
      std::map<std::string, std::string> fields;
      for (const auto& e : error.validation_entries()) {
        // "_form" is set directly, because to_camel_case would turn it into "Form".
        auto key = e.kind == ValidationError::Kind::Field ? to_camel_case(e.field) : std::string("_form");
        // One message is kept per key, the last one. A variable "path" with an empty value yields
        // two entries for "env.path", and the one about the value remains.
        fields.insert_or_assign(std::move(key), e.message);
      }
      out.validation = std::move(fields);
      break;
    }
    default:
      // The other kinds use the error's own text.
      out.message = error.text();
  }
  return out;
}

}  // namespace cv::gateway::methods
