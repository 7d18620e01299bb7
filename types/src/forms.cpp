#include "cv/types/forms.hpp"

#include "read.hpp"

#include <limits>

namespace cv {
namespace {

using detail::Field;
using detail::ReadResult;

ReadResult read_env(const json::Value& v, std::optional<EnvMap>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto env = read_env_map(v);
  if (!env) return std::move(env.error());
  out = std::move(*env);
  return std::nullopt;
}

ReadResult read_discovered(const json::Value& v, DiscoveredOnServer& out) {
  auto d = DiscoveredOnServer::from_json(v);
  if (!d) return std::move(d.error());
  out = std::move(*d);
  return std::nullopt;
}

ReadResult read_form(const json::Value& v, ServerFormData& out) {
  auto f = ServerFormData::from_json(v);
  if (!f) return std::move(f.error());
  out = std::move(*f);
  return std::nullopt;
}

template <class T>
std::expected<T, std::string> finish(ReadResult err, T value) {
  if (err) return std::unexpected(std::move(*err));
  return value;
}

}  // namespace

std::expected<EnvMap, std::string> read_env_map(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(detail::invalid_type(v, "a map"));
  EnvMap env;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return std::unexpected(detail::invalid_type(value, "a string"));
    env[key] = value.get<std::string>();
  }
  return env;
}

std::expected<ServerFormData, std::string> ServerFormData::from_json(const json::Value& v) {
  ServerFormData f;
  const Field fields[] = {
      {"name", true, [&](const json::Value& e) { return detail::read_string(e, f.name); }},
      {"description", false, [&](const json::Value& e) { return detail::read_optional_string(e, f.description); }},
      {"transport", true, [&](const json::Value& e) { return detail::read_string(e, f.transport); }},
      {"command", false, [&](const json::Value& e) { return detail::read_optional_string(e, f.command); }},
      {"env", false, [&](const json::Value& e) { return read_env(e, f.env); }},
      {"url", false, [&](const json::Value& e) { return detail::read_optional_string(e, f.url); }},
      {"templateKey", false, [&](const json::Value& e) { return detail::read_optional_string(e, f.template_key); }},
      {"discovered", true, [&](const json::Value& e) { return read_discovered(e, f.discovered); }},
  };
  auto err = detail::read_struct(v, "struct ServerFormData", fields);
  return finish(std::move(err), std::move(f));
}

ValidationReport ServerFormData::validate() const {
  ValidationReport report;
  check_length(report, "name", name, 2, 50);
  check_length(report, "transport", transport, 1, std::numeric_limits<std::size_t>::max());
  return report;
}

std::expected<ClientFormData, std::string> ClientFormData::from_json(const json::Value& v) {
  ClientFormData f;
  const Field fields[] = {
      {"name", true, [&](const json::Value& e) { return detail::read_string(e, f.name); }},
  };
  auto err = detail::read_struct(v, "struct ClientFormData", fields);
  return finish(std::move(err), std::move(f));
}

ValidationReport ClientFormData::validate() const {
  ValidationReport report;
  check_length(report, "name", name, 2, 50);
  return report;
}

std::expected<SaveServerRequest, std::string> SaveServerRequest::from_json(const json::Value& v) {
  SaveServerRequest r;
  const Field fields[] = {
      {"id", false, [&](const json::Value& e) { return detail::read_optional_string(e, r.id); }},
      {"form", true, [&](const json::Value& e) { return read_form(e, r.form); }},
  };
  auto err = detail::read_struct(v, "struct SaveServerRequest", fields);
  return finish(std::move(err), std::move(r));
}

std::expected<DiscoverResourcesRequest, std::string> DiscoverResourcesRequest::from_json(const json::Value& v) {
  DiscoverResourcesRequest r;
  const Field fields[] = {
      {"form", true, [&](const json::Value& e) { return read_form(e, r.form); }},
  };
  auto err = detail::read_struct(v, "struct DiscoverResourcesRequest", fields);
  return finish(std::move(err), std::move(r));
}

std::expected<SetClientServerIdsRequest, std::string> SetClientServerIdsRequest::from_json(const json::Value& v) {
  SetClientServerIdsRequest r;
  auto read_ids = [&](const json::Value& e) -> ReadResult {
    if (!e.is_array()) return detail::invalid_type(e, "a sequence");
    r.server_ids.clear();
    for (const auto& id : e) {
      std::string s;
      if (auto err = detail::read_string(id, s)) return err;
      r.server_ids.push_back(std::move(s));
    }
    return std::nullopt;
  };
  const Field fields[] = {
      {"clientId", true, [&](const json::Value& e) { return detail::read_string(e, r.client_id); }},
      {"serverIds", true, read_ids},
  };
  auto err = detail::read_struct(v, "struct SetClientServerIdsRequest", fields);
  return finish(std::move(err), std::move(r));
}

}  // namespace cv
