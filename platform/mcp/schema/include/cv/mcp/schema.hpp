#pragma once
// The MCP items a server offers (tools, prompts, resources, resource
// templates) and its capabilities. Each is kept as the JSON object the server
// sent, members sorted by name, after checking the members the MCP schema
// requires and the types of the optional members it defines; members it does
// not define are kept as they came. Readers fail with serde-style messages
// ("missing field `name`", "invalid type: integer `5`, expected a string"),
// positioned when read from text.
#include <cv/json/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cv::mcp {

// Common base: the checked object and the accessors every item shares.
class Item {
 public:
  const json::Value& to_json() const { return value_; }
  // An optional text member; absent when missing.
  std::optional<std::string> text(std::string_view key) const;
  std::optional<std::string> title() const { return text("title"); }
  std::optional<std::string> description() const { return text("description"); }
  bool operator==(const Item&) const = default;

 protected:
  Item() : value_(json::Value::object()) {}
  explicit Item(json::Value v) : value_(std::move(v)) {}
  json::Value value_;
};

class Tool : public Item {
 public:
  // Reads with positions when the node comes from text (json::decode_text).
  static std::expected<Tool, json::DecodeError> read(json::Node n);
  static std::expected<Tool, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &Tool::read);
  }
  // A tool with the given name and input schema (an object; {"type":"object"} when not one).
  static Tool make(std::string name, json::Value input_schema = json::Value{{"type", "object"}});
  const std::string& name() const { return value_.at("name").get_ref<const std::string&>(); }
  void set_name(std::string name) { value_["name"] = std::move(name); }
  const json::Value& input_schema() const { return value_.at("inputSchema"); }

 private:
  using Item::Item;
};

class Prompt : public Item {
 public:
  // Reads with positions when the node comes from text (json::decode_text).
  static std::expected<Prompt, json::DecodeError> read(json::Node n);
  static std::expected<Prompt, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &Prompt::read);
  }
  static Prompt make(std::string name);
  const std::string& name() const { return value_.at("name").get_ref<const std::string&>(); }
  void set_name(std::string name) { value_["name"] = std::move(name); }
  // The "arguments" array, or an empty array when absent.
  json::Value arguments() const;

 private:
  using Item::Item;
};

class Resource : public Item {
 public:
  // Reads with positions when the node comes from text (json::decode_text).
  static std::expected<Resource, json::DecodeError> read(json::Node n);
  static std::expected<Resource, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &Resource::read);
  }
  static Resource make(std::string uri, std::string name);
  const std::string& uri() const { return value_.at("uri").get_ref<const std::string&>(); }
  const std::string& name() const { return value_.at("name").get_ref<const std::string&>(); }
  void set_name(std::string name) { value_["name"] = std::move(name); }
  std::optional<std::string> mime_type() const { return text("mimeType"); }

 private:
  using Item::Item;
};

class ResourceTemplate : public Item {
 public:
  // Reads with positions when the node comes from text (json::decode_text).
  static std::expected<ResourceTemplate, json::DecodeError> read(json::Node n);
  static std::expected<ResourceTemplate, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &ResourceTemplate::read);
  }
  static ResourceTemplate make(std::string uri_template, std::string name);
  const std::string& uri_template() const { return value_.at("uriTemplate").get_ref<const std::string&>(); }
  const std::string& name() const { return value_.at("name").get_ref<const std::string&>(); }
  void set_name(std::string name) { value_["name"] = std::move(name); }
  std::optional<std::string> mime_type() const { return text("mimeType"); }

 private:
  using Item::Item;
};

class ServerCapabilities : public Item {
 public:
  // The empty capabilities object {}.
  ServerCapabilities() = default;
  // Reads with positions when the node comes from text (json::decode_text).
  static std::expected<ServerCapabilities, json::DecodeError> read(json::Node n);
  static std::expected<ServerCapabilities, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &ServerCapabilities::read);
  }
  bool has_tools() const { return value_.contains("tools"); }
  bool has_prompts() const { return value_.contains("prompts"); }
  bool has_resources() const { return value_.contains("resources"); }

 private:
  using Item::Item;
};

// What passes through without being kept: the client's initialize parameters and the results of
// tools/call, prompts/get and resources/read. Checked the same way (content blocks by their "type",
// resource contents by "text" or "blob"); the message says what is wrong.
std::expected<void, std::string> check_initialize_params(const json::Value& v);
std::expected<void, std::string> check_call_tool_result(const json::Value& v);
std::expected<void, std::string> check_get_prompt_result(const json::Value& v);
std::expected<void, std::string> check_read_resource_result(const json::Value& v);

}  // namespace cv::mcp
