// Saving, removing and discovering servers.
#include "events.hpp"

#include <cv/gateway/api/gateway.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/log/log.hpp>
#include <cv/types/validation.hpp>
#include <cv/url/url.hpp>

#include <fmt/format.h>

#include <cstdint>

namespace cv::gateway::methods {
namespace {

using detail::kTarget;

// The entry is pushed into a vector rather than given in an initializer list, which would copy it.
GatewayError only(ValidationError entry) {
  std::vector<ValidationError> entries;
  entries.push_back(std::move(entry));
  return GatewayError::validation(std::move(entries));
}

// Unicode White_Space, as the blanks around a variable name or value are judged.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Returns the byte length of the white space character starting at i, or 0 if there is none; i
  // must lie inside the text.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i).starts_with(seq); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  // The bytes E2 80 80 to E2 80 8A are the spaces U+2000 to U+200A. The length is checked first,
  // so a sequence cut off at the end is not read past.
  if (i + 2 < s.size() && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;
  return 0;
}

// Whether the text is empty once its surrounding white space is removed.
bool blank(std::string_view s) {
  // Advances by whole characters: a space followed by C2 A0 takes steps of 1 and 2 and reaches the
  // end, so it is blank. Empty text is blank too.
  for (std::size_t i = 0; i < s.size();) {
    const auto n = white_space_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Digits fail, so "KEY2" is refused. An empty name passes, which leaves it to blank() to report it
// with a single entry.
bool all_caps_name(std::string_view name) {
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

// The rules after the declarative ones, shared by saving and discovery as far as they go: one entry
// for the transport's own requirement (URL or command), or an unknown transport.
std::optional<ValidationError> transport_rule(const ServerFormData& form) {
  if (form.transport == "http") {
    // Checked before parsing, so a missing URL gets its own message rather than the one about the
    // format.
    if (!form.url || form.url->empty())
      return ValidationError::make_field("url", "URL is required for Streamable HTTP transport");
    // Any scheme passes: the transport refuses what it cannot reach with its own text, at connection.
    if (!cv::url::parse(*form.url)) return ValidationError::make_field("url", "Invalid URL format");
    return std::nullopt;
  }
  if (form.transport == "stdio") {
    if (!form.command || form.command->empty())
      return ValidationError::make_field("command", "Command is required for stdio transport");
    return std::nullopt;
  }
  // check_for_save recognises an unknown transport by this field name, so the two must stay the
  // same.
  return ValidationError::make_field("transport", "Invalid transport type specified");
}

// Checks in stages: a form that breaks the declarative rules, or names an unknown transport, is
// answered with that alone. The remaining problems are gathered and reported together. No value
// means the form may be saved.
std::optional<GatewayError> check_for_save(const ServerFormData& form) {
  if (auto report = form.validate(); !report.empty()) return to_gateway_error(std::move(report));
  auto transport = transport_rule(form);
  if (transport && transport->field == "transport") return only(std::move(*transport));
  std::vector<ValidationError> entries;
  if (transport) entries.push_back(std::move(*transport));
  // Variables are judged for stdio only; those in an http form are not looked at.
  if (form.transport == "stdio" && form.env) {
    for (const auto& [name, value] : *form.env) {
      // Each problem adds its own entry under the variable's name, so "path" with a blank value
      // gives two for "env.path".
      const std::string field = "env." + name;
      if (blank(name)) entries.push_back(ValidationError::make_field(field, "Environment variable names cannot be empty"));
      if (!all_caps_name(name))
        entries.push_back(ValidationError::make_field(field, "Environment variable names must be in all caps"));
      if (blank(value))
        entries.push_back(ValidationError::make_field(field, "Environment variable values cannot be empty"));
    }
  }
  if (form.discovered.has_no_items()) {
    entries.push_back(ValidationError::make_form(
        "At least one capability (tool, prompt, resource, template) must be discovered before saving."));
  }
  if (!entries.empty()) return GatewayError::validation(std::move(entries));
  return std::nullopt;
}

}  // namespace

// An id means update and none means create, which also selects the event type. A form refused by
// the checks records no event, while both outcomes of the store call do.
Op<std::string> save_server(Store db, std::optional<std::string> id, ServerFormData form) {
  if (auto invalid = check_for_save(form)) co_return cv::Unexpected(std::move(*invalid));
  const bool update = id.has_value();
  auto saved = co_await db->save_server(id, form);
  if (saved) {
    // Uses the id the store returned, since a create has none of its own.
    const std::string payload = detail::payload_text({{"id", *saved}, {"name", form.name}, {"transport", form.transport}});
    const std::string_view type = update ? "server.updated" : "server.created";
    co_await detail::record_event(*db, type, payload);
    co_return std::move(*saved);
  }
  // The text is taken before the error is moved into the result at the end.
  const std::string error = saved.error().display();
  json::Value failure = {{"error", error}, {"name", form.name}};
  // The key is present even for a failed create, as {"error":"...","id":null,"name":"x"}.
  failure["id"] = id ? json::Value(*id) : json::Value(nullptr);
  const std::string payload = detail::payload_text(failure);
  const std::string_view type = update ? "server.update.failed" : "server.create.failed";
  co_await detail::record_event(*db, type, payload);
  log::error(kTarget, "Failed to save server: {}", error);
  co_return cv::Unexpected(std::move(saved.error()));
}

Op<void> remove_server(Store db, std::string id) {
  auto removed = co_await db->remove_server(id);
  if (removed) {
    // The payloads of both removal events are plain text, not JSON objects like those of saving.
    const std::string payload = fmt::format("Server ID: {}", id);
    co_await detail::record_event(*db, "server.deleted", payload);
    co_return cv::Result<void>{};
  }
  const std::string error = removed.error().display();
  const std::string payload = fmt::format("Server ID {}: {}", id, error);
  co_await detail::record_event(*db, "server.delete.failed", payload);
  log::error(kTarget, "Failed to remove server: {}", error);
  co_return cv::Unexpected(std::move(removed.error()));
}

// Applies the declarative and transport rules that saving starts with, but neither the variable
// rules nor the demand for a discovered capability, since finding those is its purpose. It records
// no event itself.
Op<DiscoveredOnServer> discover_resources(std::shared_ptr<const cv::api::CorvallenGateway> gateway,
                                          ServerFormData form) {
  if (auto report = form.validate(); !report.empty()) co_return cv::Unexpected(to_gateway_error(std::move(report)));
  if (auto rule = transport_rule(form)) co_return cv::Unexpected(only(std::move(*rule)));
  co_return co_await cv::api::CorvallenGateway::discover_with_limit(std::move(gateway), std::move(form));
}

}  // namespace cv::gateway::methods
