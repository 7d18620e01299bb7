#pragma once
// The gateway operations behind the catalogue commands: arguments in, the command's data or a
// GatewayError out. All but discovery need only the store handle; they write the system events and
// log records of their command.
#include <cv/async/task.hpp>
#include <cv/types/forms.hpp>
#include <cv/types/gateway_error.hpp>
#include <cv/types/records.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv::db {
class CorvallenGatewayDB;
}
namespace cv::api {
class CorvallenGateway;
}

namespace cv::gateway::methods {

using Store = std::shared_ptr<cv::db::CorvallenGatewayDB>;
template <class T>
using Op = cv::async::Task<cv::Result<T>>;

// Catalogue and event log queries: the store's answer unchanged.
Op<std::vector<ServerTemplateRecord>> get_server_templates(Store db);
Op<ServerTemplateRecord> get_server_template_by_key(Store db, std::string key);
// The listing as the compact JSON array of the server records.
Op<std::string> get_servers(Store db);
Op<ServerRecord> get_server(Store db, std::string id);
Op<std::vector<SystemEvent>> get_system_events(Store db, std::optional<std::int64_t> limit,
                                               std::optional<std::string> before_id);

// Servers.
Op<std::string> save_server(Store db, std::optional<std::string> id, ServerFormData form);
Op<void> remove_server(Store db, std::string id);
// Validates the form, then discovers under the gateway's time limit.
Op<DiscoveredOnServer> discover_resources(std::shared_ptr<const cv::api::CorvallenGateway> gateway,
                                          ServerFormData form);

// Client applications.
Op<std::vector<ClientRecord>> get_clients(Store db);
Op<std::vector<ClientTemplateRecord>> get_client_templates(Store db);
Op<std::vector<ClientRecord>> scan_clients(Store db);
Op<void> update_client(Store db, std::string id, ClientFormData form);
Op<void> remove_client(Store db, std::string id);
Op<void> install_connector(Store db, std::string id);
Op<void> uninstall_connector(Store db, std::string id);

// Client-server associations.
Op<std::vector<std::string>> get_client_server_ids(Store db, std::string client_id);
Op<void> set_client_server_ids(Store db, std::string client_id, std::vector<std::string> server_ids);

}  // namespace cv::gateway::methods
