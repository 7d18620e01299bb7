#pragma once
// The store interface family. Every other part of the gateway reaches the
// database only through one shared `CorvallenGatewayDB` handle; every
// operation is asynchronous and safe to call from any task at any time.
#include <cv/async/task.hpp>
#include <cv/gateway/db/oauth_credential_record.hpp>
#include <cv/types/forms.hpp>
#include <cv/types/gateway_error.hpp>
#include <cv/types/records.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv::db {

template <class T>
using DbTask = cv::async::Task<cv::Result<T>>;

class ServerDB {
 public:
  virtual ~ServerDB() = default;
  // Every readable row; rows whose stored JSON does not read are skipped with a warning.
  virtual DbTask<std::vector<ServerRecord>> get_all_servers() = 0;
  // The same rows as the compact JSON array of their records, for the listing's reply.
  virtual DbTask<std::string> get_all_servers_json() = 0;
  virtual DbTask<std::vector<ServerRecord>> get_servers_for_client(std::string client_id) = 0;
  virtual DbTask<ServerRecord> get_server(std::string id) = 0;
  // Deletes the server and its associations in one transaction.
  virtual DbTask<void> remove_server(std::string id) = 0;
  // Inserts under a new UUID v4 when `id` is absent, else updates; returns the id written.
  virtual DbTask<std::string> save_server(std::optional<std::string> id, ServerFormData form) = 0;
};

class ClientDB {
 public:
  virtual ~ClientDB() = default;
  virtual DbTask<std::vector<ClientRecord>> get_clients() = 0;
  virtual DbTask<ClientRecord> get_client(std::string id) = 0;
  virtual DbTask<std::vector<ClientTemplateRecord>> get_client_templates(std::string os) = 0;
  virtual DbTask<void> remove_client(std::string id) = 0;
  virtual DbTask<void> update_client(std::string id, std::string name) = 0;
  // `client` must live until the returned task has been awaited to the end.
  virtual DbTask<void> create_client(const ClientRecord& client) = 0;
  virtual DbTask<void> update_client_status(std::string id, std::string status) = 0;
};

class AssociationDB {
 public:
  virtual ~AssociationDB() = default;
  virtual DbTask<std::vector<std::string>> get_client_server_ids(std::string client_id) = 0;
  // Replaces the client's whole list in one transaction: all or nothing.
  virtual DbTask<void> set_client_server_ids(std::string client_id, std::vector<std::string> server_ids) = 0;
};

class EventDB {
 public:
  virtual ~EventDB() = default;
  // Newest first; limit defaults to 50, 0 gives none, a negative limit gives all.
  virtual DbTask<std::vector<SystemEvent>> get_system_events(std::optional<std::int64_t> limit,
                                                             std::optional<std::string> before_id) = 0;
  virtual DbTask<void> add_system_event(EventSource source, std::string event_type,
                                        std::optional<std::string> payload) = 0;
};

class ServerTemplateDB {
 public:
  virtual ~ServerTemplateDB() = default;
  virtual DbTask<std::vector<ServerTemplateRecord>> get_server_templates() = 0;  // by name
  virtual DbTask<ServerTemplateRecord> get_server_template_by_key(std::string key) = 0;
};

class OAuthCredentialDB {
 public:
  virtual ~OAuthCredentialDB() = default;
  // `key` is the credential key of the server URL (lower-case hex SHA-256 of its bytes).
  virtual DbTask<std::optional<OAuthCredentialRecord>> get_oauth_credentials(std::string key) = 0;
  virtual DbTask<void> save_oauth_credentials(std::string url, OAuthCredentialRecord record) = 0;
  virtual DbTask<void> delete_oauth_credentials(std::string key) = 0;
};

class CorvallenGatewayDB : public ServerDB,
                           public ClientDB,
                           public AssociationDB,
                           public EventDB,
                           public ServerTemplateDB,
                           public OAuthCredentialDB {
 public:
  ~CorvallenGatewayDB() override = default;
};

namespace setup {

// Creates "<base>/database/gateway.db" when missing (folder 0700, file 0600),
// opens the connection pool, applies the embedded migrations and returns the
// shared store. The error is a plain message.
cv::async::Task<std::expected<std::shared_ptr<CorvallenGatewayDB>, std::string>> setup_database(
    std::filesystem::path base_path);

}  // namespace setup
}  // namespace cv::db
