#pragma once
// The reply envelope of every IPC command and the response messages it
// carries: {"success":…,"data":…,"error":{"code","message","validation"}},
// "data" left out of a failed reply, "error" out of a successful one.
#include <cv/types/records.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv {

struct AppError {
  std::string code{};
  std::string message{};
  // Validation failures only: UI field key (camelCase, or "_form") to message.
  std::optional<std::map<std::string, std::string>> validation{};
  bool operator==(const AppError&) const = default;
};

// The data type of a command that returns nothing; written as null.
struct NoData {
  bool operator==(const NoData&) const = default;
};

struct ServersResponse {
  std::vector<ServerRecord> servers{};
  bool operator==(const ServersResponse&) const = default;
};
struct ServerTemplatesResponse {
  std::vector<ServerTemplateRecord> templates{};
  bool operator==(const ServerTemplatesResponse&) const = default;
};
struct ClientsResponse {
  std::vector<ClientRecord> clients{};
  bool operator==(const ClientsResponse&) const = default;
};
struct ClientTemplatesResponse {
  std::vector<ClientTemplateRecord> templates{};
  bool operator==(const ClientTemplatesResponse&) const = default;
};
struct ClientServerIdsResponse {
  std::vector<std::string> server_ids{};
  bool operator==(const ClientServerIdsResponse&) const = default;
};
struct SaveServerResponse {
  std::string id{};
  bool operator==(const SaveServerResponse&) const = default;
};
struct DiscoverResourcesResponse {
  DiscoveredOnServer discovered{};
  bool operator==(const DiscoverResourcesResponse&) const = default;
};

json::Ordered to_json(const AppError& e);
json::Ordered to_json(NoData);
json::Ordered to_json(const ServersResponse& r);
json::Ordered to_json(const ServerTemplatesResponse& r);
json::Ordered to_json(const ClientsResponse& r);
json::Ordered to_json(const ClientTemplatesResponse& r);
json::Ordered to_json(const ClientServerIdsResponse& r);
json::Ordered to_json(const SaveServerResponse& r);
json::Ordered to_json(const DiscoverResourcesResponse& r);
json::Ordered to_json(const std::vector<SystemEvent>& events);  // a bare array

template <class T = NoData>
class AppResult {
 public:
  static AppResult ok(T data) {
    AppResult r;
    r.success_ = true;
    r.data_ = std::move(data);
    return r;
  }
  static AppResult ok()
    requires std::same_as<T, NoData>
  {
    return ok(NoData{});
  }
  // A failed reply with code and message and no validation map.
  static AppResult error(std::string code, std::string message) {
    return failed(AppError{std::move(code), std::move(message), std::nullopt});
  }
  // A failed reply with the given error (the command layer's validation replies).
  static AppResult failed(AppError e) {
    AppResult r;
    r.error_ = std::move(e);
    return r;
  }

  bool success() const { return success_; }
  const std::optional<T>& data() const { return data_; }
  const std::optional<AppError>& error() const { return error_; }

  json::Ordered to_json() const {
    json::Ordered out = json::Ordered::object();
    out["success"] = success_;
    if (data_) out["data"] = cv::to_json(*data_);
    if (error_) out["error"] = cv::to_json(*error_);
    return out;
  }
  // The compact JSON text the window shell hands back to the UI.
  std::string to_json_text() const { return cv::to_json_text(to_json()); }

  bool operator==(const AppResult&) const = default;

 private:
  AppResult() = default;
  bool success_ = false;
  std::optional<T> data_{};
  std::optional<AppError> error_{};
};

}  // namespace cv
