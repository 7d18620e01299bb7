#include "cv/types/records.hpp"

#include "read.hpp"

#include <array>

namespace cv {
namespace {

json::Ordered optional_text(const std::optional<std::string>& s) { return s ? json::Ordered(*s) : json::Ordered(); }

template <class Item>
json::Ordered items_to_json(const std::vector<Item>& items) {
  json::Ordered out = json::Ordered::array();
  for (const auto& i : items) out.push_back(to_ordered(i.to_json()));
  return out;
}

template <class Item>
detail::ReadResult read_items(const json::Value& v, std::vector<Item>& out) {
  if (!v.is_array()) return detail::invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    auto item = Item::from_json(e);
    if (!item) return std::move(item.error());
    out.push_back(std::move(*item));
  }
  return std::nullopt;
}

detail::ReadResult read_capabilities(const json::Value& v, mcp::ServerCapabilities& out) {
  auto caps = mcp::ServerCapabilities::from_json(v);
  if (!caps) return std::move(caps.error());
  out = std::move(*caps);
  return std::nullopt;
}

constexpr std::string_view kDiscoveredExpected = "struct DiscoveredOnServer";

}  // namespace

json::Ordered to_ordered(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: {
      json::Ordered out = json::Ordered::object();
      for (const auto& [key, value] : v.items()) out[key] = to_ordered(value);
      return out;
    }
    case json::Value::value_t::array: {
      json::Ordered out = json::Ordered::array();
      for (const auto& e : v) out.push_back(to_ordered(e));
      return out;
    }
    case json::Value::value_t::null: return nullptr;
    case json::Value::value_t::boolean: return v.get<bool>();
    case json::Value::value_t::number_integer: return v.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: return v.get<std::uint64_t>();
    case json::Value::value_t::number_float: return v.get<double>();
    case json::Value::value_t::string: return v.get_ref<const std::string&>();
    default: return json::Ordered(json::Ordered::value_t::discarded);
  }
}

std::string to_json_text(const json::Ordered& v) {
  return v.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

std::expected<DiscoveredOnServer, std::string> DiscoveredOnServer::from_json(const json::Value& v) {
  DiscoveredOnServer d;
  if (v.is_array()) {
    // Element by element, as a sequence reader meets them.
    const std::array<std::function<detail::ReadResult(const json::Value&)>, 5> steps = {
        [&](const json::Value& e) { return read_items(e, d.tools); },
        [&](const json::Value& e) { return read_items(e, d.prompts); },
        [&](const json::Value& e) { return read_items(e, d.resources); },
        [&](const json::Value& e) { return read_items(e, d.resource_templates); },
        [&](const json::Value& e) { return read_capabilities(e, d.capabilities); },
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i >= v.size()) {
        return std::unexpected("invalid length " + std::to_string(i) + ", expected " +
                               std::string(kDiscoveredExpected) + " with 5 elements");
      }
      if (auto err = steps[i](v[i])) return std::unexpected(std::move(*err));
    }
    if (v.size() > steps.size()) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    }
    return d;
  }
  const detail::Field fields[] = {
      {"tools", true, [&](const json::Value& e) { return read_items(e, d.tools); }},
      {"prompts", true, [&](const json::Value& e) { return read_items(e, d.prompts); }},
      {"resources", true, [&](const json::Value& e) { return read_items(e, d.resources); }},
      {"resourceTemplates", true, [&](const json::Value& e) { return read_items(e, d.resource_templates); }},
      {"capabilities", true, [&](const json::Value& e) { return read_capabilities(e, d.capabilities); }},
  };
  if (auto err = detail::read_struct(v, kDiscoveredExpected, fields)) return std::unexpected(std::move(*err));
  return d;
}

std::expected<DiscoveredOnServer, std::string> DiscoveredOnServer::from_json_text(std::string_view text) {
  // Provisional until the JSON layer's positioned reader is wired in.
  json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  return from_json(v);
}

json::Ordered to_json(const DiscoveredOnServer& d) {
  json::Ordered out = json::Ordered::object();
  out["tools"] = items_to_json(d.tools);
  out["prompts"] = items_to_json(d.prompts);
  out["resources"] = items_to_json(d.resources);
  out["resourceTemplates"] = items_to_json(d.resource_templates);
  out["capabilities"] = to_ordered(d.capabilities.to_json());
  return out;
}

json::Ordered to_json(const EnvMap& env) {
  json::Ordered out = json::Ordered::object();
  for (const auto& [k, v] : env) out[k] = v;
  return out;
}

json::Ordered to_json(const ServerRecord& r) {
  json::Ordered out = json::Ordered::object();
  out["id"] = r.id;
  out["name"] = r.name;
  out["transport"] = r.transport;
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  out["command"] = optional_text(r.command);
  out["env"] = r.env ? to_json(*r.env) : json::Ordered();
  out["url"] = optional_text(r.url);
  out["description"] = optional_text(r.description);
  out["discovered"] = r.discovered ? to_json(*r.discovered) : json::Ordered();
  out["templateKey"] = optional_text(r.template_key);
  return out;
}

json::Ordered to_json(const ServerTemplateRecord& r) {
  json::Ordered out = json::Ordered::object();
  out["key"] = r.key;
  out["name"] = r.name;
  out["description"] = r.description;
  out["transport"] = r.transport;
  out["command"] = optional_text(r.command);
  out["env"] = optional_text(r.env);
  out["url"] = optional_text(r.url);
  return out;
}

json::Ordered to_json(const ClientRecord& r) {
  json::Ordered out = json::Ordered::object();
  out["id"] = r.id;
  out["name"] = r.name;
  out["status"] = r.status;
  out["configPath"] = r.config_path;
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  out["templateKey"] = optional_text(r.template_key);
  return out;
}

json::Ordered to_json(const ClientTemplateRecord& r) {
  json::Ordered out = json::Ordered::object();
  out["key"] = r.key;
  out["name"] = r.name;
  out["configTemplate"] = r.config_template;
  out["os"] = r.os;
  return out;
}

std::string_view to_string(EventSource s) {
  switch (s) {
    case EventSource::Desktop: return "Desktop";
    case EventSource::Gateway: return "Gateway";
    case EventSource::Connector: return "Connector";
    case EventSource::System: return "System";
  }
  return "System";
}

std::optional<EventSource> event_source_from_string(std::string_view word) {
  for (auto s : {EventSource::Desktop, EventSource::Gateway, EventSource::Connector, EventSource::System}) {
    if (to_string(s) == word) return s;
  }
  return std::nullopt;
}

json::Ordered to_json(const SystemEvent& e) {
  json::Ordered out = json::Ordered::object();
  out["id"] = e.id;
  out["source"] = std::string(to_string(e.source));
  out["eventType"] = e.event_type;
  out["payload"] = optional_text(e.payload);
  return out;
}

json::Ordered to_json(const UpdateInfo& u) {
  json::Ordered out = json::Ordered::object();
  out["currentVersion"] = u.current_version;
  out["availableVersion"] = u.available_version;
  out["releaseDate"] = u.release_date;
  out["releaseNotes"] = u.release_notes;
  out["hasUpdate"] = u.has_update;
  return out;
}

}  // namespace cv
