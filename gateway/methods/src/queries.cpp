// The read-only catalogue and event log queries: one store call each, answered unchanged.
#include "events.hpp"

#include <cv/gateway/db/traits.hpp>

namespace cv::gateway::methods {

namespace detail {
// Both views must stay valid until this task has finished, as it copies them only once it runs.
// The store's result is dropped, so a failed event write cannot change the outcome of the
// operation that reports it.
cv::async::Task<void> record_event(cv::db::CorvallenGatewayDB& db, std::string_view event_type, std::string_view payload) {
  std::string type(event_type);
  // The payload is always present, even when it is empty text.
  std::optional<std::string> text(std::in_place, payload);
  (void)co_await db.add_system_event(EventSource::Gateway, std::move(type), std::move(text));
}
}  // namespace detail

Op<std::vector<ServerTemplateRecord>> get_server_templates(Store db) { co_return co_await db->get_server_templates(); }

Op<ServerTemplateRecord> get_server_template_by_key(Store db, std::string key) {
  co_return co_await db->get_server_template_by_key(std::move(key));
}

// Yields JSON text, not records; answer_servers puts it into the reply without parsing it.
Op<std::string> get_servers(Store db) { co_return co_await db->get_all_servers_json(); }

Op<ServerRecord> get_server(Store db, std::string id) { co_return co_await db->get_server(std::move(id)); }

Op<std::vector<SystemEvent>> get_system_events(Store db, std::optional<std::int64_t> limit,
                                               std::optional<std::string> before_id) {
  co_return co_await db->get_system_events(limit, std::move(before_id));
}

Op<std::vector<ClientRecord>> get_clients(Store db) { co_return co_await db->get_clients(); }

Op<std::vector<ClientTemplateRecord>> get_client_templates(Store db) {
  // The same system name as in scan_clients, so this lists the templates that a scan looks for.
  std::string os = "linux";
  co_return co_await db->get_client_templates(std::move(os));
}

}  // namespace cv::gateway::methods
