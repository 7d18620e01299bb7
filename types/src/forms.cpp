/*
 * Decodes UI forms and requests from JSON and checks their lengths. Each read() pairs member names
 * with lambdas that write into a local object, lets detail::read_struct run them over the node,
 * and passes the outcome to finish(). Requests that hold a form reuse ServerFormData::read for it.
 * Reading applies no length rule, so a caller has to run validate() on the form afterwards.
 */
#include "cv/types/forms.hpp"

#include "read.hpp"

#include <limits>

namespace cv {
namespace {

using detail::Field;
using detail::ReadResult;
using detail::store;

ReadResult text(json::Node n, std::string& out) { return store(n.string(), out); }
ReadResult optional_text(json::Node n, std::optional<std::string>& out) { return store(n.string(), out); }

template <class T>
std::expected<T, json::DecodeError> finish(ReadResult err, T value) {
  // An error wins over the value, so a half-filled object never reaches the caller.
  if (err) return std::unexpected(std::move(*err));
  return value;
}

}  // namespace

std::expected<EnvMap, json::DecodeError> read_env_map(json::Node n) { return n.string_map(); }

std::expected<ServerFormData, json::DecodeError> ServerFormData::read(json::Node n) {
  ServerFormData f;
  // The lambdas hold references to f, so f must stay in place until read_struct returns. The flag
  // is true for the members that are not std::optional.
  const Field fields[] = {
      {"name", true, [&](json::Node e) { return text(e, f.name); }},
      {"description", false, [&](json::Node e) { return optional_text(e, f.description); }},
      {"transport", true, [&](json::Node e) { return text(e, f.transport); }},
      {"command", false, [&](json::Node e) { return optional_text(e, f.command); }},
      {"env", false, [&](json::Node e) { return store(read_env_map(e), f.env); }},
      {"url", false, [&](json::Node e) { return optional_text(e, f.url); }},
      {"templateKey", false, [&](json::Node e) { return optional_text(e, f.template_key); }},
      {"discovered", true, [&](json::Node e) { return store(DiscoveredOnServer::read(e), f.discovered); }},
  };
  // Kept as its own statement: as an argument of finish() next to std::move(f), it could run after
  // f was moved from, as argument order is unspecified.
  auto err = detail::read_struct(n, "struct ServerFormData", fields);
  return finish(std::move(err), std::move(f));
}

ValidationReport ServerFormData::validate() const {
  ValidationReport report;
  // Both checks run even if the first fails, so an empty name and an empty transport give two
  // entries, name first.
  check_length(report, "name", name, 2, 50);
  // The largest size_t as maximum means no length is too long; only an empty transport fails.
  check_length(report, "transport", transport, 1, std::numeric_limits<std::size_t>::max());
  return report;
}

std::expected<ClientFormData, json::DecodeError> ClientFormData::read(json::Node n) {
  ClientFormData f;
  const Field fields[] = {
      {"name", true, [&](json::Node e) { return text(e, f.name); }},
  };
  auto err = detail::read_struct(n, "struct ClientFormData", fields);
  return finish(std::move(err), std::move(f));
}

ValidationReport ClientFormData::validate() const {
  ValidationReport report;
  // Bytes are counted, not characters: a lone "é" takes two bytes in UTF-8 and meets the minimum.
  check_length(report, "name", name, 2, 50);
  return report;
}

std::expected<SaveServerRequest, json::DecodeError> SaveServerRequest::read(json::Node n) {
  SaveServerRequest r;
  const Field fields[] = {
      {"id", false, [&](json::Node e) { return optional_text(e, r.id); }},
      {"form", true, [&](json::Node e) { return store(ServerFormData::read(e), r.form); }},
  };
  auto err = detail::read_struct(n, "struct SaveServerRequest", fields);
  return finish(std::move(err), std::move(r));
}

std::expected<DiscoverResourcesRequest, json::DecodeError> DiscoverResourcesRequest::read(json::Node n) {
  DiscoverResourcesRequest r;
  const Field fields[] = {
      {"form", true, [&](json::Node e) { return store(ServerFormData::read(e), r.form); }},
  };
  auto err = detail::read_struct(n, "struct DiscoverResourcesRequest", fields);
  return finish(std::move(err), std::move(r));
}

std::expected<SetClientServerIdsRequest, json::DecodeError> SetClientServerIdsRequest::read(json::Node n) {
  SetClientServerIdsRequest r;
  const Field fields[] = {
      {"clientId", true, [&](json::Node e) { return text(e, r.client_id); }},
      {"serverIds", true, [&](json::Node e) { return store(e.string_list(), r.server_ids); }},
  };
  auto err = detail::read_struct(n, "struct SetClientServerIdsRequest", fields);
  return finish(std::move(err), std::move(r));
}

}  // namespace cv
