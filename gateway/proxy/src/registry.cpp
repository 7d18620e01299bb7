/*
 * Keeps the merged catalogue of tools, prompts, resources and resource templates of all servers
 * behind one proxy, and finds the server for an item. Named items are stored under the name shown
 * to clients, which gets a server prefix when it is already taken, while the entry keeps the
 * original name for the upstream call. Resources are keyed by URI alone. One shared mutex covers
 * all four maps: readers share it and receive copies, and writers hold it exclusively, so no
 * reference into the maps leaves the registry.
 */
#include <cv/gateway/proxy/registry.hpp>
#include <cv/log/log.hpp>
#include <cv/mcp/protocol.hpp>
#include <cv/version.hpp>

#include <mutex>
#include <string_view>
#include <utility>

namespace cv::proxy {

namespace {

// The naming rule shared by tools, prompts and resource templates. The prefixed key
// is not looked up first: an entry already stored under it is replaced.
template <class Meta, class Item>
void insert_named(std::unordered_map<std::string, Meta>& map, const std::string& server_id, Item item) {
  // Suppose server a registers "search" first and server b does so next. The entry of a is stored
  // under "search"; b finds that key taken and is stored under "b.search" with exposed_name set to
  // the same. The result depends on the order of registration.
  Meta entry{std::move(item), server_id, std::nullopt};
  // Picks the entry member that exists for this Meta type at compile time. The reference points
  // into entry, so it must not be used after entry is moved below.
  const auto& own = [&]() -> const std::string& {
    if constexpr (requires { entry.tool; }) return entry.tool.name();
    else if constexpr (requires { entry.prompt; }) return entry.prompt.name();
    else return entry.resource_template.name();
  }();
  std::string key = own;
  if (map.contains(key)) {
    key = server_id + "." + own;
    // Set only on a clash; list_named takes an empty value to mean that the item's own name is
    // shown.
    entry.exposed_name = key;
  }
  map.insert_or_assign(std::move(key), std::move(entry));
}

template <class Meta, class Item>
void register_named(std::shared_mutex& lock, std::unordered_map<std::string, Meta>& map, const std::string& server_id,
                    Item item) {
  // insert_named takes no lock itself, so its check for a taken key and the insertion must both
  // run under this one.
  std::unique_lock guard(lock);
  insert_named(map, server_id, std::move(item));
}

template <class Meta>
void remove_server_entries(std::unordered_map<std::string, Meta>& map, const std::string& server_id) {
  // Matches on the owner and not on the key, because a server's entries may be stored with or
  // without the prefix.
  std::erase_if(map, [&](const auto& kv) { return kv.second.server_id == server_id; });
}

// A refresh swaps a server's items under one write lock, so a listing taken meanwhile
// sees either the old items or the new ones, never a server with part of its items.
template <class Meta, class Item>
void replace_named(std::shared_mutex& lock, std::unordered_map<std::string, Meta>& map, const std::string& server_id,
                   std::vector<Item> items) {
  std::unique_lock guard(lock);
  // Removal has to come first. If the old "search" of server a were still there, its refreshed one
  // would count as a clash and become "a.search". Entries of other servers keep their keys, so
  // "b.search" stays prefixed even if a no longer offers "search".
  remove_server_entries(map, server_id);
  for (auto& item : items) insert_named(map, server_id, std::move(item));
}

template <class Item, class Meta, class Get>
std::vector<Item> list_named(std::shared_mutex& lock, const std::unordered_map<std::string, Meta>& map, Get get) {
  // Items are copied under the shared lock, so the caller can use the list freely while a refresh
  // changes the map. The order follows the hash map and is not stable.
  std::shared_lock guard(lock);
  std::vector<Item> out;
  out.reserve(map.size());
  for (const auto& [key, entry] : map) {
    Item copy = get(entry);
    // Renames only the copy. The stored item keeps its own name, which find_tool and find_prompt
    // hand out for the upstream call.
    if (entry.exposed_name) copy.set_name(*entry.exposed_name);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

// Registers what the record already holds about the server. A record without discovered
// capabilities adds nothing, and its items then appear only through a later update.
void CapabilityRegistry::add_server(const cv::ServerRecord& record) {
  cv::log::info("system:registry", "Adding Server: \"{}\"", record.id);
  if (!record.discovered) return;
  const auto& found = *record.discovered;
  for (const auto& tool : found.tools) register_tool(record.id, tool);
  for (const auto& resource : found.resources) register_resource(record.id, resource);
  for (const auto& tmpl : found.resource_templates) register_resource_template(record.id, tmpl);
  for (const auto& prompt : found.prompts) register_prompt(record.id, prompt);
}

void CapabilityRegistry::register_tool(const std::string& server_id, mcp::Tool tool) {
  register_named(lock_, state_.tools, server_id, std::move(tool));
}

void CapabilityRegistry::register_prompt(const std::string& server_id, mcp::Prompt prompt) {
  register_named(lock_, state_.prompts, server_id, std::move(prompt));
}

void CapabilityRegistry::register_resource_template(const std::string& server_id, mcp::ResourceTemplate resource_template) {
  register_named(lock_, state_.resource_templates, server_id, std::move(resource_template));
}

// The URI is the whole key, so when two servers offer the same URI the later registration replaces
// the earlier one.
void CapabilityRegistry::register_resource(const std::string& server_id, mcp::Resource resource) {
  ResourceMetadata entry{std::move(resource), server_id};
  std::unique_lock guard(lock_);
  // Read before entry is moved into the map, since the URI lives inside it.
  std::string key = entry.resource.uri();
  state_.resources.insert_or_assign(std::move(key), std::move(entry));
}

void CapabilityRegistry::update_tools(const std::string& server_id, std::vector<mcp::Tool> tools) {
  replace_named(lock_, state_.tools, server_id, std::move(tools));
}

void CapabilityRegistry::update_prompts(const std::string& server_id, std::vector<mcp::Prompt> prompts) {
  replace_named(lock_, state_.prompts, server_id, std::move(prompts));
}

void CapabilityRegistry::update_resource_templates(const std::string& server_id,
                                                   std::vector<mcp::ResourceTemplate> templates) {
  replace_named(lock_, state_.resource_templates, server_id, std::move(templates));
}

// Swaps one server's resources under a single write lock, as replace_named does for named items,
// but without prefixes. An empty list simply removes the server's entries.
void CapabilityRegistry::update_resources(const std::string& server_id, std::vector<mcp::Resource> resources) {
  std::unique_lock guard(lock_);
  remove_server_entries(state_.resources, server_id);
  for (auto& resource : resources) {
    // The key must be taken before the resource is moved in the next statement.
    std::string key = resource.uri();
    state_.resources.insert_or_assign(std::move(key), ResourceMetadata{std::move(resource), server_id});
  }
}

std::vector<mcp::Tool> CapabilityRegistry::get_tools() const {
  return list_named<mcp::Tool>(lock_, state_.tools, [](const ToolMetadata& m) { return m.tool; });
}

std::vector<mcp::Prompt> CapabilityRegistry::get_prompts() const {
  return list_named<mcp::Prompt>(lock_, state_.prompts, [](const PromptMetadata& m) { return m.prompt; });
}

std::vector<mcp::ResourceTemplate> CapabilityRegistry::get_resource_templates() const {
  return list_named<mcp::ResourceTemplate>(lock_, state_.resource_templates,
                                           [](const ResourceTemplateMetadata& m) { return m.resource_template; });
}

std::vector<mcp::Resource> CapabilityRegistry::get_resources() const {
  std::shared_lock guard(lock_);
  std::vector<mcp::Resource> out;
  out.reserve(state_.resources.size());
  for (const auto& [uri, entry] : state_.resources) out.push_back(entry.resource);
  return out;
}

// Translates the name the client sees into a server and that server's own name, for example
// "b.search" into server b and "search". An unknown name gives an empty optional.
std::optional<ItemRoute> CapabilityRegistry::find_tool(const std::string& exposed_name) const {
  std::shared_lock guard(lock_);
  auto it = state_.tools.find(exposed_name);
  if (it == state_.tools.end()) return std::nullopt;
  return ItemRoute{it->second.server_id, it->second.tool.name()};
}

std::optional<ItemRoute> CapabilityRegistry::find_prompt(const std::string& exposed_name) const {
  std::shared_lock guard(lock_);
  auto it = state_.prompts.find(exposed_name);
  if (it == state_.prompts.end()) return std::nullopt;
  return ItemRoute{it->second.server_id, it->second.prompt.name()};
}

// Needs an exact match of the URI and returns only the server id, since a resource has the same
// URI on both sides.
std::optional<std::string> CapabilityRegistry::find_resource_owner(const std::string& uri) const {
  std::shared_lock guard(lock_);
  auto it = state_.resources.find(uri);
  if (it == state_.resources.end()) return std::nullopt;
  return it->second.server_id;
}

// Builds the handshake result without using registry state, so it is the same whichever servers
// are connected. A supported version is echoed back; for any other the gateway offers its own, and
// the client decides whether to go on.
cv::json::Value CapabilityRegistry::initialize(const std::string& requested_protocol_version) {
  const std::string version = cv::mcp::is_supported_protocol_version(requested_protocol_version)
                                  ? requested_protocol_version
                                  : std::string(cv::mcp::kProtocolVersion);
  // Promises the client list_changed notices for prompts, resources and tools, which the refresh
  // functions in notifications.cpp send.
  const cv::json::Value list_changed = {{"listChanged", true}};
  cv::json::Value result = cv::json::Value::object();
  result["capabilities"] = {{"prompts", list_changed}, {"resources", list_changed}, {"tools", list_changed}};
  result["protocolVersion"] = version;
  result["serverInfo"] = {{"name", "corvallen"}, {"version", std::string(cv::kGatewayVersion)}};
  return result;
}

}  // namespace cv::proxy
