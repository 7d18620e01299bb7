#pragma once
// The gateway's records and their JSON forms. Writers give one compact object
// with every key of the record in declaration order; absent optional fields
// are null, times are shortest round-trip doubles ("1734400000000.0").
#include <cv/json/json.hpp>
#include <cv/mcp/schema.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// What a discovery found on one MCP server.
struct DiscoveredOnServer {
  std::vector<mcp::Tool> tools{};
  std::vector<mcp::Prompt> prompts{};
  std::vector<mcp::Resource> resources{};
  std::vector<mcp::ResourceTemplate> resource_templates{};
  mcp::ServerCapabilities capabilities{};

  // An object with the five members (others ignored), or an array of exactly
  // five elements in member order. Errors are serde-style messages, positioned
  // when the node comes from text.
  static std::expected<DiscoveredOnServer, json::DecodeError> read(json::Node n);
  static std::expected<DiscoveredOnServer, std::string> from_json(const json::Value& v);
  // The same from JSON text; messages end with " at line L column C".
  static std::expected<DiscoveredOnServer, std::string> from_json_text(std::string_view text);
  // True when no tool, prompt, resource or resource template was found.
  bool has_no_items() const {
    return tools.empty() && prompts.empty() && resources.empty() && resource_templates.empty();
  }
  bool operator==(const DiscoveredOnServer&) const = default;
};

using EnvMap = std::map<std::string, std::string>;

struct ServerRecord {
  std::string id{};
  std::string name{};
  std::string transport{};  // "stdio" or "http"
  double created_at = 0;
  double updated_at = 0;
  std::optional<std::string> command{};
  std::optional<EnvMap> env{};
  std::optional<std::string> url{};
  std::optional<std::string> description{};
  std::optional<DiscoveredOnServer> discovered{};
  std::optional<std::string> template_key{};
  bool operator==(const ServerRecord&) const = default;
};

struct ServerTemplateRecord {
  std::string key{};
  std::string name{};
  std::string description{};
  std::string transport{};
  std::optional<std::string> command{};
  std::optional<std::string> env{};  // the stored JSON text, never parsed
  std::optional<std::string> url{};
  bool operator==(const ServerTemplateRecord&) const = default;
};

struct ClientRecord {
  std::string id{};
  std::string name{};
  std::string status{};  // "Detected", "Configured" or "Error"
  std::string config_path{};
  double created_at = 0;
  double updated_at = 0;
  std::optional<std::string> template_key{};
  bool operator==(const ClientRecord&) const = default;
};

struct ClientTemplateRecord {
  std::string key{};
  std::string name{};
  std::string config_template{};  // "{home}" stands for the user's home directory
  std::string os{};               // "macos", "windows" or "linux"
  bool operator==(const ClientTemplateRecord&) const = default;
};

enum class EventSource { Desktop, Gateway, Connector, System };

// "Desktop", "Gateway", "Connector", "System".
std::string_view to_string(EventSource s);
std::optional<EventSource> event_source_from_string(std::string_view word);

struct SystemEvent {
  std::string id{};  // UUID v7
  EventSource source = EventSource::System;
  std::string event_type{};
  std::optional<std::string> payload{};
  bool operator==(const SystemEvent&) const = default;
};

// The update check's answer.
struct UpdateInfo {
  std::string current_version{};
  std::string available_version{};
  std::string release_date{};
  std::string release_notes{};
  bool has_update = false;
  bool operator==(const UpdateInfo&) const = default;
};

// JSON forms, keys in declaration order.
json::Ordered to_json(const DiscoveredOnServer& d);
json::Ordered to_json(const ServerRecord& r);
json::Ordered to_json(const ServerTemplateRecord& r);
json::Ordered to_json(const ClientRecord& r);
json::Ordered to_json(const ClientTemplateRecord& r);
json::Ordered to_json(const SystemEvent& e);
json::Ordered to_json(const UpdateInfo& u);
json::Ordered to_json(const EnvMap& env);

// Compact JSON text of any of the above (json::dump: never fails).
std::string to_json_text(const json::Ordered& v);
template <class T>
  requires requires(const T& t) { to_json(t); }
std::string to_json_text(const T& t) {
  return to_json_text(to_json(t));
}

// Whether a stored `discovered` or `env` text is exactly what the writers above make of the field
// it reads back to ("null" for none), so that it can be copied into a reply as it is.
bool discovered_in_written_form(std::string_view text);
bool env_in_written_form(std::string_view text);

// A sorted value as an ordered one, keeping its member order.
json::Ordered to_ordered(const json::Value& v);

}  // namespace cv
