/*
 * Converts the shared record types to ordered JSON and reads DiscoveredOnServer back from a parsed
 * value or from text. Members come out in the order they are assigned, so the sequence of
 * assignments in each to_json is part of the output format. Both reading routes end in
 * DiscoveredOnServer::read, which fills a local record and hands it out only when each part
 * succeeded. Two further checks test whether raw text already has the written form, without
 * building a record.
 */
#include "cv/types/records.hpp"

#include "read.hpp"

#include <cv/json/written_form.hpp>

#include <iterator>

namespace cv {
namespace {

// An absent text becomes an explicit null instead of a missing member, so a record writes the same
// set of members whatever is filled in.
json::Ordered optional_text(const std::optional<std::string>& s) { return s ? json::Ordered(*s) : json::Ordered(); }

template <class Item>
json::Ordered items_to_json(const std::vector<Item>& items) {
  // Starting from array() makes an empty list come out as [], where a default Ordered would be
  // null.
  json::Ordered out = json::Ordered::array();
  for (const auto& i : items) out.push_back(to_ordered(i.to_json()));
  return out;
}

// Stops at the first bad item and returns its error. `out` then holds the items before it, so a
// caller must drop the target on failure, as DiscoveredOnServer::read does with its local record.
template <class Item>
detail::ReadResult read_items(json::Node n, std::vector<Item>& out) {
  auto size = n.array("a sequence");
  if (!size) return std::move(size.error());
  out.clear();
  out.reserve(*size);
  for (std::size_t i = 0; i < *size; ++i) {
    auto item = Item::read(n.element(i));
    if (!item) return std::move(item.error());
    out.push_back(std::move(*item));
  }
  return std::nullopt;
}

}  // namespace

// Rebuilds the tree recursively, adding members in the order v.items() yields them. Signed and
// unsigned integers have separate cases, so a value above the int64 range keeps its digits.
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
    // A kind without a case above turns into a discarded value, which stays distinct from a real
    // JSON null.
    default: return json::Ordered(json::Ordered::value_t::discarded);
  }
}

std::string to_json_text(const json::Ordered& v) { return json::dump(v); }

std::expected<DiscoveredOnServer, json::DecodeError> DiscoveredOnServer::read(json::Node n) {
  DiscoveredOnServer d;
  using Step = std::function<detail::ReadResult(json::Node)>;
  // The steps hold `d` by reference and are shared by the array and the object form, so a member
  // is read by the same code in either.
  const Step tools = [&](json::Node e) { return read_items(e, d.tools); };
  const Step prompts = [&](json::Node e) { return read_items(e, d.prompts); };
  const Step resources = [&](json::Node e) { return read_items(e, d.resources); };
  const Step templates = [&](json::Node e) { return read_items(e, d.resource_templates); };
  const Step capabilities = [&](json::Node e) {
    return detail::store(mcp::ServerCapabilities::read(e), d.capabilities);
  };
  // Values that are neither array nor object fall through to read_struct, which reports them as
  // the wrong type.
  if (n->is_array()) {
    // The sequence form: exactly five elements in member order.
    const Step* steps[] = {&tools, &prompts, &resources, &templates, &capabilities};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      auto e = n.tuple_element(i, "struct DiscoveredOnServer with 5 elements");
      if (!e) return std::unexpected(std::move(e.error()));
      if (auto err = (*steps[i])(*e)) return std::unexpected(std::move(*err));
    }
    // Checked after the five steps, so a faulty element is reported before a surplus one.
    if (auto end = n.tuple_end(std::size(steps)); !end) return std::unexpected(std::move(end.error()));
    return d;
  }
  // The row order decides which absent member is named: {"capabilities":{}} lacks four, and the
  // error names tools.
  const detail::Field fields[] = {
      {"tools", true, tools},
      {"prompts", true, prompts},
      {"resources", true, resources},
      {"resourceTemplates", true, templates},
      {"capabilities", true, capabilities},
  };
  if (auto err = detail::read_struct(n, "struct DiscoveredOnServer", fields)) return std::unexpected(std::move(*err));
  return d;
}

std::expected<DiscoveredOnServer, std::string> DiscoveredOnServer::from_json(const json::Value& v) {
  return json::decode_value(v, &DiscoveredOnServer::read);
}

std::expected<DiscoveredOnServer, std::string> DiscoveredOnServer::from_json_text(std::string_view text) {
  // The reader looks at each item once, so the items are moved out of the parsed text.
  json::DecodeOptions options;
  options.take_values = true;
  return json::decode_text(text, &DiscoveredOnServer::read, options);
}

// The names must match the table in read(), or written text could not be read back. Their order
// must match discovered_in_written_form, which expects this exact sequence.
json::Ordered to_json(const DiscoveredOnServer& d) {
  json::Ordered out = json::Ordered::object();
  out["tools"] = items_to_json(d.tools);
  out["prompts"] = items_to_json(d.prompts);
  out["resources"] = items_to_json(d.resources);
  out["resourceTemplates"] = items_to_json(d.resource_templates);
  out["capabilities"] = to_ordered(d.capabilities.to_json());
  return out;
}

// Each test in the chain moves `f` forward, so the order of calls is the expected layout. It
// relies on a failed match of "null" leaving `f` at the start. The closing at_end() turns down
// text with anything after the record.
bool discovered_in_written_form(std::string_view text) {
  json::WrittenForm f(text);
  if (f.literal("null")) return f.at_end();
  // The record's members in declaration order; each item and the capabilities sorted by name.
  return f.literal(R"({"tools":)") && f.array_of_objects() && f.literal(R"(,"prompts":)") && f.array_of_objects() &&
         f.literal(R"(,"resources":)") && f.array_of_objects() && f.literal(R"(,"resourceTemplates":)") &&
         f.array_of_objects() && f.literal(R"(,"capabilities":)") && f.object() && f.literal("}") && f.at_end();
}

// Accepts the two shapes that to_json(ServerRecord) gives env: null when it is absent, otherwise
// one object.
bool env_in_written_form(std::string_view text) {
  json::WrittenForm f(text);
  if (f.literal("null")) return f.at_end();
  return f.object(true) && f.at_end();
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
  // A server without env writes null and one with an empty map writes {}, so the two stay apart.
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
  // Here env is text, not an EnvMap: JSON held in it is written as one quoted string with escapes,
  // not as a nested object.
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
  // Reached when `s` holds a number outside the enumerators; such a source is labelled System.
  return "System";
}

// Searches by running to_string over the candidates, so the words are kept in one place. A new
// enumerator must join this list too, or its word gives nullopt. The match is exact, including
// case.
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
