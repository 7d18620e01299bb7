#include "cv/mcp/schema.hpp"

#include <span>

namespace cv::mcp {
namespace {

enum class Want { String, Bool, Map, Sequence, Number, Unsigned, Struct, StructList, Any };

struct Member;
struct Shape {
  const char* expected;  // "struct Tool"
  std::span<const Member> members;
};

struct Member {
  const char* key;
  Want want;
  bool required = false;
  const Shape* shape = nullptr;  // for Struct and StructList
};

const char* expectation(Want w) {
  switch (w) {
    case Want::String: return "a string";
    case Want::Bool: return "a boolean";
    case Want::Map: return "a map";
    case Want::Sequence:
    case Want::StructList: return "a sequence";
    case Want::Number: return "f64";
    case Want::Unsigned: return "u64";
    default: return "any value";
  }
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}

// Members of a checked object: known members must have their types; null
// stands for an absent optional member and is dropped; unknown members stay.
std::optional<std::string> check(json::Value& v, const Shape& shape);

std::optional<std::string> check_member(json::Value& v, const Member& m) {
  switch (m.want) {
    case Want::String:
      if (!v.is_string()) return invalid_type(v, expectation(m.want));
      return std::nullopt;
    case Want::Bool:
      if (!v.is_boolean()) return invalid_type(v, expectation(m.want));
      return std::nullopt;
    case Want::Map:
      if (!v.is_object()) return invalid_type(v, expectation(m.want));
      return std::nullopt;
    case Want::Sequence:
      if (!v.is_array()) return invalid_type(v, expectation(m.want));
      return std::nullopt;
    case Want::Number:
      if (!v.is_number()) return invalid_type(v, expectation(m.want));
      return std::nullopt;
    case Want::Unsigned:
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
        return "invalid value: " + describe_value(v) + ", expected u64";
      if (!v.is_number_integer()) return invalid_type(v, expectation(m.want));
      return std::nullopt;
    case Want::Struct:
      return check(v, *m.shape);
    case Want::StructList:
      if (!v.is_array()) return invalid_type(v, expectation(m.want));
      for (auto& e : v) {
        if (auto err = check(e, *m.shape)) return err;
      }
      return std::nullopt;
    case Want::Any:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> check(json::Value& v, const Shape& shape) {
  if (!v.is_object()) return invalid_type(v, shape.expected);
  // Members in the object's own (sorted) order, as a streaming reader meets them.
  for (auto it = v.begin(); it != v.end();) {
    const Member* m = nullptr;
    for (const auto& c : shape.members) {
      if (it.key() == c.key) m = &c;
    }
    if (m && it.value().is_null() && !m->required && m->want != Want::Any) {
      it = v.erase(it);
      continue;
    }
    if (m) {
      if (auto err = check_member(it.value(), *m)) return err;
    }
    ++it;
  }
  for (const auto& c : shape.members) {
    if (c.required && !v.contains(c.key)) return "missing field `" + std::string(c.key) + "`";
  }
  return std::nullopt;
}

constexpr Member kIconMembers[] = {
    {"src", Want::String, true},
    {"mimeType", Want::String},
    {"theme", Want::String},
};
constexpr Shape kIcon{"struct Icon", kIconMembers};

constexpr Member kToolAnnotationMembers[] = {
    {"title", Want::String},          {"readOnlyHint", Want::Bool},   {"destructiveHint", Want::Bool},
    {"idempotentHint", Want::Bool},   {"openWorldHint", Want::Bool},
};
constexpr Shape kToolAnnotations{"struct ToolAnnotations", kToolAnnotationMembers};

constexpr Member kToolMembers[] = {
    {"name", Want::String, true},
    {"title", Want::String},
    {"description", Want::String},
    {"inputSchema", Want::Map, true},
    {"outputSchema", Want::Map},
    {"annotations", Want::Struct, false, &kToolAnnotations},
    {"execution", Want::Map},
    {"icons", Want::StructList, false, &kIcon},
    {"_meta", Want::Map},
};
constexpr Shape kTool{"struct Tool", kToolMembers};

constexpr Member kPromptArgumentMembers[] = {
    {"name", Want::String, true},
    {"title", Want::String},
    {"description", Want::String},
    {"required", Want::Bool},
};
constexpr Shape kPromptArgument{"struct PromptArgument", kPromptArgumentMembers};

constexpr Member kPromptMembers[] = {
    {"name", Want::String, true},
    {"title", Want::String},
    {"description", Want::String},
    {"arguments", Want::StructList, false, &kPromptArgument},
    {"icons", Want::StructList, false, &kIcon},
    {"_meta", Want::Map},
};
constexpr Shape kPrompt{"struct Prompt", kPromptMembers};

constexpr Member kAnnotationMembers[] = {
    {"audience", Want::Sequence},
    {"priority", Want::Number},
    {"lastModified", Want::String},
};
constexpr Shape kAnnotations{"struct Annotations", kAnnotationMembers};

constexpr Member kResourceMembers[] = {
    {"uri", Want::String, true},
    {"name", Want::String, true},
    {"title", Want::String},
    {"description", Want::String},
    {"mimeType", Want::String},
    {"size", Want::Unsigned},
    {"annotations", Want::Struct, false, &kAnnotations},
    {"icons", Want::StructList, false, &kIcon},
    {"_meta", Want::Map},
};
constexpr Shape kResource{"struct Resource", kResourceMembers};

constexpr Member kResourceTemplateMembers[] = {
    {"uriTemplate", Want::String, true},
    {"name", Want::String, true},
    {"title", Want::String},
    {"description", Want::String},
    {"mimeType", Want::String},
    {"annotations", Want::Struct, false, &kAnnotations},
    {"icons", Want::StructList, false, &kIcon},
    {"_meta", Want::Map},
};
constexpr Shape kResourceTemplate{"struct ResourceTemplate", kResourceTemplateMembers};

constexpr Member kListChangedMembers[] = {{"listChanged", Want::Bool}};
constexpr Shape kPromptsCapability{"struct PromptsCapability", kListChangedMembers};
constexpr Shape kToolsCapability{"struct ToolsCapability", kListChangedMembers};
constexpr Member kResourcesCapabilityMembers[] = {{"subscribe", Want::Bool}, {"listChanged", Want::Bool}};
constexpr Shape kResourcesCapability{"struct ResourcesCapability", kResourcesCapabilityMembers};

constexpr Member kCapabilityMembers[] = {
    {"experimental", Want::Map},
    {"logging", Want::Map},
    {"completions", Want::Map},
    {"prompts", Want::Struct, false, &kPromptsCapability},
    {"resources", Want::Struct, false, &kResourcesCapability},
    {"tools", Want::Struct, false, &kToolsCapability},
    {"tasks", Want::Map},
};
constexpr Shape kServerCapabilities{"struct ServerCapabilities", kCapabilityMembers};

template <class T>
std::expected<T, std::string> read(const json::Value& v, const Shape& shape, auto make) {
  json::Value copy = v;
  if (auto err = check(copy, shape)) return std::unexpected(std::move(*err));
  return make(std::move(copy));
}

void append_escaped(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string describe_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::Value::value_t::string: {
      std::string out = "string ";
      append_escaped(out, v.get_ref<const std::string&>());
      return out;
    }
    case json::Value::value_t::array: return "sequence";
    case json::Value::value_t::object: return "map";
    default: return "value";
  }
}

std::optional<std::string> Item::text(std::string_view key) const {
  auto it = value_.find(key);
  if (it == value_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<Tool, std::string> Tool::from_json(const json::Value& v) {
  return read<Tool>(v, kTool, [](json::Value c) { return Tool(std::move(c)); });
}

Tool Tool::make(std::string name, json::Value input_schema) {
  if (!input_schema.is_object()) input_schema = json::Value{{"type", "object"}};
  json::Value v = json::Value::object();
  v["name"] = std::move(name);
  v["inputSchema"] = std::move(input_schema);
  return Tool(std::move(v));
}

std::expected<Prompt, std::string> Prompt::from_json(const json::Value& v) {
  return read<Prompt>(v, kPrompt, [](json::Value c) { return Prompt(std::move(c)); });
}

Prompt Prompt::make(std::string name) {
  json::Value v = json::Value::object();
  v["name"] = std::move(name);
  return Prompt(std::move(v));
}

json::Value Prompt::arguments() const {
  auto it = value_.find("arguments");
  return it == value_.end() ? json::Value::array() : *it;
}

std::expected<Resource, std::string> Resource::from_json(const json::Value& v) {
  return read<Resource>(v, kResource, [](json::Value c) { return Resource(std::move(c)); });
}

Resource Resource::make(std::string uri, std::string name) {
  json::Value v = json::Value::object();
  v["uri"] = std::move(uri);
  v["name"] = std::move(name);
  return Resource(std::move(v));
}

std::expected<ResourceTemplate, std::string> ResourceTemplate::from_json(const json::Value& v) {
  return read<ResourceTemplate>(v, kResourceTemplate, [](json::Value c) { return ResourceTemplate(std::move(c)); });
}

ResourceTemplate ResourceTemplate::make(std::string uri_template, std::string name) {
  json::Value v = json::Value::object();
  v["uriTemplate"] = std::move(uri_template);
  v["name"] = std::move(name);
  return ResourceTemplate(std::move(v));
}

std::expected<ServerCapabilities, std::string> ServerCapabilities::from_json(const json::Value& v) {
  return read<ServerCapabilities>(v, kServerCapabilities,
                                  [](json::Value c) { return ServerCapabilities(std::move(c)); });
}

}  // namespace cv::mcp
