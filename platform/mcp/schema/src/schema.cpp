/*
 * Checks MCP JSON against constant tables that list, for each object, its known members, their
 * types and whether they are required. One recursive walk, check(), follows these tables through
 * nested structs and lists, and calls a function where the right table depends on the data
 * (content blocks, resource contents). The item readers run it through read_as(), which then takes
 * the value, drops optional nulls and wraps the object. The check_* functions at the end run it on
 * a value they leave untouched and return just the message. The tables are the single source of
 * both the type checks and the null handling, so a new protocol member normally needs just a new
 * row.
 */
#include "cv/mcp/schema.hpp"

#include <span>
#include <string_view>

namespace cv::mcp {
namespace {

// Map and Sequence accept an object or array without looking inside it. Struct and StructList
// descend by table, Custom and CustomList by function. A new enumerator needs a case in
// check_member(), and one in drop_absent() too if it nests a table.
enum class Want { String, Bool, Map, Sequence, Number, Unsigned, Struct, StructList, Custom, CustomList };

// Declared ahead because the two types refer to each other: a shape lists members, and a member
// may point to the shape of its value.
struct Member;
struct Shape {
  // Passed to Node::object() as the expected type when the value is not an object.
  const char* expected;  // "struct Tool"
  std::span<const Member> members;
};

using Checked = std::expected<void, json::DecodeError>;

// One table row, filled in by position: key, type, required, shape, function. A Custom row
// therefore writes nullptr for the shape to reach the last place.
struct Member {
  const char* key;
  Want want;
  bool required = false;
  // Dereferenced without a test, so a row with one of these types must set it.
  const Shape* shape = nullptr;         // for Struct and StructList
  // Called without a test as well. It receives the member's own node, or each element's node for
  // CustomList.
  Checked (*custom)(json::Node) = nullptr;  // for Custom and CustomList (the unions)
};

// Discards the value that was read and keeps the error, so that the typed Node readers all fit one
// return type.
template <class T>
Checked ok(std::expected<T, json::DecodeError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Checks the known members of an object in place, in the order the object holds
// them, then the required ones; nothing is copied here.
Checked check(json::Node n, const Shape& shape);

// Null means the table does not define the key; callers then leave that member alone. Otherwise
// the pointer goes into a constant table and stays valid.
const Member* known(const Shape& shape, std::string_view key) {
  for (const auto& c : shape.members) {
    if (key == c.key) return &c;
  }
  return nullptr;
}

// Expects that optional nulls were filtered out by check(); a null that arrives here belongs to a
// required member and is read as its declared type.
Checked check_member(json::Node n, const Member& m) {
  switch (m.want) {
    case Want::String: return ok(n.string());
    case Want::Bool: return ok(n.boolean());
    case Want::Map: return ok(n.object("a map"));
    case Want::Sequence: return ok(n.array("a sequence"));
    case Want::Number: return ok(n.f64());
    case Want::Unsigned: return ok(n.u64());
    case Want::Struct: return check(n, *m.shape);
    case Want::Custom: return m.custom(n);
    case Want::StructList:
    case Want::CustomList: {
      auto size = n.array("a sequence");
      if (!size) return std::unexpected(std::move(size.error()));
      for (std::size_t i = 0; i < *size; ++i) {
        // Elements get no null exemption: a null in a list goes straight to the struct or union
        // check. The first bad element ends the loop.
        auto e = m.want == Want::StructList ? check(n.element(i), *m.shape) : m.custom(n.element(i));
        if (!e) return e;
      }
      return {};
    }
  }
  // Reached only with a value outside the enumerators, since each case above returns.
  return {};
}

// Wrong types are reported before missing members. For a tool {"description": 5}, the first loop
// fails on description and the absent name is not mentioned.
Checked check(json::Node n, const Shape& shape) {
  auto obj = n.object(shape.expected);
  if (!obj) return std::unexpected(std::move(obj.error()));
  for (const auto& [key, value] : obj->members()) {
    const Member* m = known(shape, key);
    if (!m) continue;
    auto field = obj->field(key);
    if (!field) return std::unexpected(std::move(field.error()));
    // The double dereference relies on the key coming from this object's own members, so the field
    // is known to be present.
    const json::Node& child = **field;
    if (child.is_null() && !m->required) continue;
    if (auto checked = check_member(child, *m); !checked) return checked;
  }
  // A required member that is present but null was refused above.
  for (const auto& c : shape.members) {
    // Tests presence only, as types were settled in the first loop. With several members missing,
    // the one listed first in the table is reported.
    if (c.required && !obj->members().contains(c.key)) return std::unexpected(obj->missing(c.key));
  }
  return {};
}

// A checked object as kept: null stands for an absent optional member and is
// dropped, in nested structs too; unknown members stay as they are.
void drop_absent(json::Value& v, const Shape& shape) {
  // Needs a value that has passed check() with the same shape: the references taken here and below
  // assume the object and array types already confirmed. For a tool {"name": "a", "title": null,
  // "x": null}, title goes and x stays.
  auto& members = v.get_ref<json::Value::object_t&>();
  for (auto it = members.begin(); it != members.end();) {
    const Member* m = known(shape, it->first);
    if (m == nullptr) {
      ++it;
      continue;
    }
    if (it->second.is_null() && !m->required) {
      // erase() returns the following element, so the iterator must not be advanced again.
      it = members.erase(it);
      continue;
    }
    // Only table-driven members are entered. Nulls inside a Map, such as a default in an input
    // schema, are data and stay.
    if (m->want == Want::Struct) {
      drop_absent(it->second, *m->shape);
    } else if (m->want == Want::StructList) {
      for (auto& e : it->second.get_ref<json::Value::array_t&>()) drop_absent(e, *m->shape);
    }
    ++it;
  }
}

constexpr Member kIconMembers[] = {
    {"src", Want::String, true},
    {"mimeType", Want::String},
    {"theme", Want::String},
};
// Just src is required. A member without a row, such as an icon's sizes, is neither checked nor
// dropped.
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
// inputSchema has to be an object, but whether it is a valid JSON Schema is not examined here.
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
// The audience entries are not checked, nor is priority held to a range or lastModified to a date
// format.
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
// Serves two uses: listed resources and the resource_link content block, whose extra "type" member
// passes as an unknown one.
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

// Shared by prompts and tools; separate shapes exist so that an error names the right capability.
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
// An empty object is enough to announce a capability. {"tools": null} loses the member in
// drop_absent(), so has_tools() is then false, while {"tools": {}} makes it true.
constexpr Shape kServerCapabilities{"struct ServerCapabilities", kCapabilityMembers};

// The client's side of the handshake.
constexpr Member kRootsCapabilityMembers[] = {{"listChanged", Want::Bool}};
constexpr Shape kRootsCapabilities{"struct RootsCapabilities", kRootsCapabilityMembers};
constexpr Member kClientCapabilityMembers[] = {
    {"experimental", Want::Map},
    {"roots", Want::Struct, false, &kRootsCapabilities},
    {"sampling", Want::Map},
    {"elicitation", Want::Map},
    {"tasks", Want::Map},
};
constexpr Shape kClientCapabilities{"struct ClientCapabilities", kClientCapabilityMembers};

constexpr Member kImplementationMembers[] = {
    {"name", Want::String, true},
    {"title", Want::String},
    {"version", Want::String, true},
    {"description", Want::String},
    {"websiteUrl", Want::String},
    {"icons", Want::StructList, false, &kIcon},
};
constexpr Shape kImplementation{"struct Implementation", kImplementationMembers};

constexpr Member kInitializeParamsMembers[] = {
    {"protocolVersion", Want::String, true},
    {"capabilities", Want::Struct, true, &kClientCapabilities},
    {"clientInfo", Want::Struct, true, &kImplementation},
    {"_meta", Want::Map},
};
// protocolVersion is checked as a string only; whether the version is supported has to be decided
// elsewhere.
constexpr Shape kInitializeParams{"struct InitializeRequestParams", kInitializeParamsMembers};

// Resource contents are told apart by their members: "text" or "blob".
constexpr Member kTextContentsMembers[] = {
    {"uri", Want::String, true}, {"mimeType", Want::String}, {"text", Want::String, true}, {"_meta", Want::Map}};
constexpr Shape kTextContents{"struct TextResourceContents", kTextContentsMembers};
constexpr Member kBlobContentsMembers[] = {
    {"uri", Want::String, true}, {"mimeType", Want::String}, {"blob", Want::String, true}, {"_meta", Want::Map}};
constexpr Shape kBlobContents{"struct BlobResourceContents", kBlobContentsMembers};

// Presence of the key decides, whatever its value. With both keys, text wins and blob counts as
// unknown, so {"uri": "u", "text": "t", "blob": 5} passes; {"uri": "u", "text": null} picks the
// text shape and fails there.
Checked check_resource_contents(json::Node n) {
  auto obj = n.object("enum ResourceContents");
  if (!obj) return std::unexpected(std::move(obj.error()));
  if (obj->members().contains("text")) return check(n, kTextContents);
  if (obj->members().contains("blob")) return check(n, kBlobContents);
  return std::unexpected(n.error("data did not match any variant of untagged enum ResourceContents"));
}

// Content blocks carry their kind in "type".
constexpr Member kTextContentMembers[] = {
    {"text", Want::String, true}, {"annotations", Want::Struct, false, &kAnnotations}, {"_meta", Want::Map}};
constexpr Shape kTextContent{"struct TextContent", kTextContentMembers};
constexpr Member kMediaContentMembers[] = {{"data", Want::String, true},
                                          {"mimeType", Want::String, true},
                                          {"annotations", Want::Struct, false, &kAnnotations},
                                          {"_meta", Want::Map}};
// Image and audio blocks have the same members. Their data is checked as a string, without
// decoding it.
constexpr Shape kImageContent{"struct ImageContent", kMediaContentMembers};
constexpr Shape kAudioContent{"struct AudioContent", kMediaContentMembers};
constexpr Member kEmbeddedResourceMembers[] = {{"resource", Want::Custom, true, nullptr, &check_resource_contents},
                                               {"annotations", Want::Struct, false, &kAnnotations},
                                               {"_meta", Want::Map}};
constexpr Shape kEmbeddedResource{"struct EmbeddedResource", kEmbeddedResourceMembers};

struct Variant {
  std::string_view tag;
  const Shape* shape;
};
// The accepted values of "type". The error text in check_content() spells out the same five tags
// and must be changed along with this table.
constexpr Variant kContentVariants[] = {
    {"text", &kTextContent},        {"image", &kImageContent},       {"audio", &kAudioContent},
    {"resource", &kEmbeddedResource}, {"resource_link", &kResource},
};

// Reads the tag first, then checks the whole block against the shape it selects. {"type":
// "resource", "resource": {...}} leads to kEmbeddedResource, whose Custom row goes on to
// check_resource_contents().
Checked check_content(json::Node n) {
  auto obj = n.object("internally tagged enum ContentBlock");
  if (!obj) return std::unexpected(std::move(obj.error()));
  auto type = obj->field("type");
  if (!type) return std::unexpected(std::move(type.error()));
  // The outer result tells whether the lookup failed, the inner one whether the member exists,
  // hence two tests.
  if (!*type) return std::unexpected(obj->missing("type"));
  auto tag = (*type)->string();
  if (!tag) return std::unexpected(std::move(tag.error()));
  for (const auto& v : kContentVariants) {
    if (v.tag == *tag) return check(n, *v.shape);
  }
  // Raised on the type node rather than the block, so a position points at the unknown tag.
  return std::unexpected((*type)->error("unknown variant `" + *tag +
                                        "`, expected one of `text`, `image`, `audio`, `resource`, `resource_link`"));
}

constexpr Member kCallToolResultMembers[] = {
    {"content", Want::CustomList, true, nullptr, &check_content},
    {"structuredContent", Want::Map},
    {"isError", Want::Bool},
    {"_meta", Want::Map},
};
// content is required even beside structuredContent; a result with only the latter is refused,
// while an empty content array passes.
constexpr Shape kCallToolResult{"struct CallToolResult", kCallToolResultMembers};

constexpr Member kPromptMessageMembers[] = {
    {"role", Want::String, true},
    {"content", Want::Custom, true, nullptr, &check_content},
};
// Here content is one block, not a list as in a tool result. Any string is accepted as role.
constexpr Shape kPromptMessage{"struct PromptMessage", kPromptMessageMembers};
constexpr Member kGetPromptResultMembers[] = {
    {"description", Want::String},
    {"messages", Want::StructList, true, &kPromptMessage},
    {"_meta", Want::Map},
};
constexpr Shape kGetPromptResult{"struct GetPromptResult", kGetPromptResultMembers};

constexpr Member kReadResourceResultMembers[] = {
    {"contents", Want::CustomList, true, nullptr, &check_resource_contents},
    {"_meta", Want::Map},
};
constexpr Shape kReadResourceResult{"struct ReadResourceResult", kReadResourceResultMembers};

// Drops no nulls and changes nothing, since v is const: the caller's message stays as it came.
std::expected<void, std::string> check_value(const json::Value& v, const Shape& shape) {
  auto checked = check(json::Node(v), shape);
  if (!checked) return std::unexpected(std::move(checked.error().message));
  return {};
}

// Checks first, then takes the value once (moved out of the document when the
// reading allows it) rather than copying it member by member.
template <class T>
std::expected<T, json::DecodeError> read_as(json::Node n, const Shape& shape, auto make) {
  // Must come before take(), which may empty the document, and before drop_absent(), which trusts
  // the types.
  if (auto checked = check(n, shape); !checked) return std::unexpected(std::move(checked.error()));
  json::Value v = n.take();
  drop_absent(v, shape);
  return make(std::move(v));
}

}  // namespace

std::optional<std::string> Item::text(std::string_view key) const {
  auto it = value_.find(key);
  // A member of another type is treated like a missing one. This matters for keys outside the
  // tables, whose types were not checked.
  if (it == value_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<Tool, json::DecodeError> Tool::read(json::Node n) {
  // The constructor from a Value is not public, so read() supplies it as a lambda written inside
  // the class; the other readers do the same.
  return read_as<Tool>(n, kTool, [](json::Value c) { return Tool(std::move(c)); });
}

// Bypasses check(), so it must itself set each required member of kTool. name() and input_schema()
// use at() and count on both being there.
Tool Tool::make(std::string name, json::Value input_schema) {
  if (!input_schema.is_object()) input_schema = json::Value{{"type", "object"}};
  json::Value v = json::Value::object();
  v["name"] = std::move(name);
  v["inputSchema"] = std::move(input_schema);
  return Tool(std::move(v));
}

std::expected<Prompt, json::DecodeError> Prompt::read(json::Node n) {
  return read_as<Prompt>(n, kPrompt, [](json::Value c) { return Prompt(std::move(c)); });
}

Prompt Prompt::make(std::string name) {
  json::Value v = json::Value::object();
  v["name"] = std::move(name);
  return Prompt(std::move(v));
}

// Returns a copy, so changing it does not alter the prompt. A null "arguments" was dropped on
// reading and gives the empty array too.
json::Value Prompt::arguments() const {
  auto it = value_.find("arguments");
  return it == value_.end() ? json::Value::array() : *it;
}

std::expected<Resource, json::DecodeError> Resource::read(json::Node n) {
  return read_as<Resource>(n, kResource, [](json::Value c) { return Resource(std::move(c)); });
}

Resource Resource::make(std::string uri, std::string name) {
  json::Value v = json::Value::object();
  v["uri"] = std::move(uri);
  v["name"] = std::move(name);
  return Resource(std::move(v));
}

std::expected<ResourceTemplate, json::DecodeError> ResourceTemplate::read(json::Node n) {
  return read_as<ResourceTemplate>(n, kResourceTemplate, [](json::Value c) { return ResourceTemplate(std::move(c)); });
}

ResourceTemplate ResourceTemplate::make(std::string uri_template, std::string name) {
  json::Value v = json::Value::object();
  v["uriTemplate"] = std::move(uri_template);
  v["name"] = std::move(name);
  return ResourceTemplate(std::move(v));
}

std::expected<ServerCapabilities, json::DecodeError> ServerCapabilities::read(json::Node n) {
  return read_as<ServerCapabilities>(n, kServerCapabilities, [](json::Value c) { return ServerCapabilities(std::move(c)); });
}

std::expected<void, std::string> check_initialize_params(const json::Value& v) { return check_value(v, kInitializeParams); }
// For {"content": [{"type": "text"}]} the walk goes from the content row to check_content(), then
// to kTextContent, and fails there on the missing text.
std::expected<void, std::string> check_call_tool_result(const json::Value& v) { return check_value(v, kCallToolResult); }
std::expected<void, std::string> check_get_prompt_result(const json::Value& v) { return check_value(v, kGetPromptResult); }
std::expected<void, std::string> check_read_resource_result(const json::Value& v) {
  return check_value(v, kReadResourceResult);
}

}  // namespace cv::mcp
