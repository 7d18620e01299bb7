#pragma once
// The per-connection catalogue of everything the connection's upstream servers
// offer, under names unique within the connection. Tools, prompts and resource
// templates keep their own name when it is free; a later item of the same name is
// keyed "{server id}.{name}". Resources are keyed by URI; the last one registered wins.
//
// The lock is a plain reader/writer lock held only while an item is copied, looked
// up or inserted: nothing here ever waits on I/O, so no caller holds it across an await.
#include <cv/json/json.hpp>
#include <cv/mcp/schema.hpp>
#include <cv/types/records.hpp>

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace cv::proxy {

struct ToolMetadata {
  mcp::Tool tool;  // as the upstream server described it, its own name unchanged
  std::string server_id;
  std::optional<std::string> exposed_name;  // set exactly when keyed by the prefixed name
};

struct PromptMetadata {
  mcp::Prompt prompt;
  std::string server_id;
  std::optional<std::string> exposed_name;
};

struct ResourceTemplateMetadata {
  mcp::ResourceTemplate resource_template;
  std::string server_id;
  std::optional<std::string> exposed_name;
};

struct ResourceMetadata {
  mcp::Resource resource;
  std::string server_id;
};

struct RegistryState {
  std::unordered_map<std::string, ToolMetadata> tools;
  std::unordered_map<std::string, PromptMetadata> prompts;
  std::unordered_map<std::string, ResourceMetadata> resources;  // by URI
  std::unordered_map<std::string, ResourceTemplateMetadata> resource_templates;
};

// Where a named item lives upstream: its owner and the name the owner knows it by.
struct ItemRoute {
  std::string server_id;
  std::string upstream_name;
};

class CapabilityRegistry {
 public:
  CapabilityRegistry() = default;
  CapabilityRegistry(const CapabilityRegistry&) = delete;
  CapabilityRegistry& operator=(const CapabilityRegistry&) = delete;

  // Registers the stored discovery result of a server: tools, resources, resource
  // templates, then prompts, each in list order. A record without one adds nothing.
  void add_server(const cv::ServerRecord& record);

  void register_tool(const std::string& server_id, mcp::Tool tool);
  void register_prompt(const std::string& server_id, mcp::Prompt prompt);
  void register_resource_template(const std::string& server_id, mcp::ResourceTemplate resource_template);
  void register_resource(const std::string& server_id, mcp::Resource resource);

  // Replace one server's entries with a fresh listing. Tools, prompts and templates
  // drop the old entries under one lock and register the new ones one lock each,
  // so the naming rule sees the other servers' entries as they stand; resources
  // are swapped under a single lock.
  void update_tools(const std::string& server_id, std::vector<mcp::Tool> tools);
  void update_prompts(const std::string& server_id, std::vector<mcp::Prompt> prompts);
  void update_resource_templates(const std::string& server_id, std::vector<mcp::ResourceTemplate> templates);
  void update_resources(const std::string& server_id, std::vector<mcp::Resource> resources);

  // Copies of every item, named as exposed to the connector; order is not meaningful.
  std::vector<mcp::Tool> get_tools() const;
  std::vector<mcp::Prompt> get_prompts() const;
  std::vector<mcp::ResourceTemplate> get_resource_templates() const;
  std::vector<mcp::Resource> get_resources() const;

  // Lookups by exposed name (tools, prompts) or URI (resources).
  std::optional<ItemRoute> find_tool(const std::string& exposed_name) const;
  std::optional<ItemRoute> find_prompt(const std::string& exposed_name) const;
  std::optional<std::string> find_resource_owner(const std::string& uri) const;

  // The initialize result for a connector, which only depends on the version asked for:
  // {"capabilities":{prompts,resources,tools listChanged},"protocolVersion","serverInfo"}.
  static cv::json::Value initialize(const std::string& requested_protocol_version);

 private:
  mutable std::shared_mutex lock_;
  RegistryState state_;
};

}  // namespace cv::proxy
