/*
 * Turns the response messages into ordered JSON, one object per message with camelCase keys. Lists
 * of records go through one template, which picks the to_json overload by element type.
 */
#include "cv/types/app_result.hpp"

namespace cv {
namespace {

template <class T>
json::Ordered list(const std::vector<T>& items) {
  // Starting from an array makes an empty list come out as [] and not null.
  json::Ordered out = json::Ordered::array();
  for (const auto& i : items) out.push_back(to_json(i));
  return out;
}

}  // namespace

json::Ordered to_json(const AppError& e) {
  json::Ordered out = json::Ordered::object();
  out["code"] = e.code;
  out["message"] = e.message;
  if (e.validation) {
    json::Ordered v = json::Ordered::object();
    // The map is sorted by key, so "_form" is written before "name".
    for (const auto& [key, message] : *e.validation) v[key] = message;
    out["validation"] = std::move(v);
  }
  return out;
}

json::Ordered to_json(NoData) { return nullptr; }

json::Ordered to_json(const ServersResponse& r) { return {{"servers", list(r.servers)}}; }
json::Ordered to_json(const ServerTemplatesResponse& r) { return {{"templates", list(r.templates)}}; }
json::Ordered to_json(const ClientsResponse& r) { return {{"clients", list(r.clients)}}; }
json::Ordered to_json(const ClientTemplatesResponse& r) { return {{"templates", list(r.templates)}}; }
json::Ordered to_json(const ClientServerIdsResponse& r) {
  // Filled by hand because to_json has no overload for a plain string, which list() would need.
  json::Ordered ids = json::Ordered::array();
  for (const auto& id : r.server_ids) ids.push_back(id);
  return {{"serverIds", std::move(ids)}};
}
json::Ordered to_json(const SaveServerResponse& r) { return {{"id", r.id}}; }
json::Ordered to_json(const DiscoverResourcesResponse& r) { return {{"discovered", to_json(r.discovered)}}; }
json::Ordered to_json(const std::vector<SystemEvent>& events) { return list(events); }

}  // namespace cv
