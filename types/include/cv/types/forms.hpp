#pragma once
// The forms the UI sends and the request messages that carry them. Readers
// take a JSON object (camelCase keys, unknown keys ignored, null optional
// members absent) and stop at the first error with a serde-style message;
// read from text, the message carries the position.
#include <cv/types/records.hpp>
#include <cv/types/validation.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace cv {

struct ServerFormData {
  std::string name{};
  std::optional<std::string> description{};
  std::string transport{};
  std::optional<std::string> command{};
  std::optional<EnvMap> env{};
  std::optional<std::string> url{};
  std::optional<std::string> template_key{};
  DiscoveredOnServer discovered{};

  static std::expected<ServerFormData, json::DecodeError> read(json::Node n);
  static std::expected<ServerFormData, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &ServerFormData::read);
  }
  static std::expected<ServerFormData, std::string> from_json_text(std::string_view text) {
    return json::decode_text(text, &ServerFormData::read);
  }
  // Declarative rules, on byte lengths: name 2..50, transport at least 1.
  ValidationReport validate() const;
  bool operator==(const ServerFormData&) const = default;
};

struct ClientFormData {
  std::string name{};

  static std::expected<ClientFormData, json::DecodeError> read(json::Node n);
  static std::expected<ClientFormData, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &ClientFormData::read);
  }
  static std::expected<ClientFormData, std::string> from_json_text(std::string_view text) {
    return json::decode_text(text, &ClientFormData::read);
  }
  // name 2..50 bytes.
  ValidationReport validate() const;
  bool operator==(const ClientFormData&) const = default;
};

struct SaveServerRequest {
  std::optional<std::string> id{};  // absent: a new server
  ServerFormData form{};

  static std::expected<SaveServerRequest, json::DecodeError> read(json::Node n);
  static std::expected<SaveServerRequest, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &SaveServerRequest::read);
  }
  static std::expected<SaveServerRequest, std::string> from_json_text(std::string_view text) {
    return json::decode_text(text, &SaveServerRequest::read);
  }
  bool operator==(const SaveServerRequest&) const = default;
};

struct DiscoverResourcesRequest {
  ServerFormData form{};

  static std::expected<DiscoverResourcesRequest, json::DecodeError> read(json::Node n);
  static std::expected<DiscoverResourcesRequest, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &DiscoverResourcesRequest::read);
  }
  static std::expected<DiscoverResourcesRequest, std::string> from_json_text(std::string_view text) {
    return json::decode_text(text, &DiscoverResourcesRequest::read);
  }
  bool operator==(const DiscoverResourcesRequest&) const = default;
};

struct SetClientServerIdsRequest {
  std::string client_id{};
  std::vector<std::string> server_ids{};

  static std::expected<SetClientServerIdsRequest, json::DecodeError> read(json::Node n);
  static std::expected<SetClientServerIdsRequest, std::string> from_json(const json::Value& v) {
    return json::decode_value(v, &SetClientServerIdsRequest::read);
  }
  static std::expected<SetClientServerIdsRequest, std::string> from_json_text(std::string_view text) {
    return json::decode_text(text, &SetClientServerIdsRequest::read);
  }
  bool operator==(const SetClientServerIdsRequest&) const = default;
};

// An environment map: a JSON object whose values are all strings.
std::expected<EnvMap, json::DecodeError> read_env_map(json::Node n);

}  // namespace cv
