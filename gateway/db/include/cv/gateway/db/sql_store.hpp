#pragma once
// The SQLite implementation of the store interface family. It holds only the
// pool: every call goes to the database, and it takes no lock of its own.
#include <cv/gateway/db/traits.hpp>
#include <cv/sql/pool.hpp>

#include <expected>
#include <optional>
#include <string>

namespace cv::db {

// One `servers` row exactly as stored.
struct ServerRow {
  std::string id;
  std::string name;
  std::string transport;
  double created_at = 0;
  double updated_at = 0;
  std::optional<std::string> command;
  std::optional<std::string> env;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> discovered;
  std::optional<std::string> template_key;
};

// The only place stored server JSON is read back: `discovered` first, then
// `env`; the error is the JSON reader's text.
std::expected<ServerRecord, std::string> convert_row_to_record(ServerRow row);

class CorvallenSqlStore final : public CorvallenGatewayDB {
 public:
  explicit CorvallenSqlStore(cv::sql::Pool pool) : pool_(std::move(pool)) {}

  DbTask<std::vector<ServerRecord>> get_all_servers() override;
  DbTask<std::string> get_all_servers_json() override;
  DbTask<std::vector<ServerRecord>> get_servers_for_client(std::string client_id) override;
  DbTask<ServerRecord> get_server(std::string id) override;
  DbTask<void> remove_server(std::string id) override;
  DbTask<std::string> save_server(std::optional<std::string> id, ServerFormData form) override;

  DbTask<std::vector<ClientRecord>> get_clients() override;
  DbTask<ClientRecord> get_client(std::string id) override;
  DbTask<std::vector<ClientTemplateRecord>> get_client_templates(std::string os) override;
  DbTask<void> remove_client(std::string id) override;
  DbTask<void> update_client(std::string id, std::string name) override;
  DbTask<void> create_client(const ClientRecord& client) override;
  DbTask<void> update_client_status(std::string id, std::string status) override;

  DbTask<std::vector<std::string>> get_client_server_ids(std::string client_id) override;
  DbTask<void> set_client_server_ids(std::string client_id, std::vector<std::string> server_ids) override;

  DbTask<std::vector<SystemEvent>> get_system_events(std::optional<std::int64_t> limit,
                                                     std::optional<std::string> before_id) override;
  DbTask<void> add_system_event(EventSource source, std::string event_type,
                                std::optional<std::string> payload) override;

  DbTask<std::vector<ServerTemplateRecord>> get_server_templates() override;
  DbTask<ServerTemplateRecord> get_server_template_by_key(std::string key) override;

  DbTask<std::optional<OAuthCredentialRecord>> get_oauth_credentials(std::string key) override;
  DbTask<void> save_oauth_credentials(std::string url, OAuthCredentialRecord record) override;
  DbTask<void> delete_oauth_credentials(std::string key) override;

  const cv::sql::Pool& pool() const { return pool_; }

 private:
  cv::sql::Pool pool_;
};

}  // namespace cv::db
