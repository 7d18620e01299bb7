// Client applications: scanning for their configuration files, renaming, removing, and the connector
// entry in their files.
#include "events.hpp"

#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/methods/client_config.hpp>
#include <cv/log/log.hpp>
#include <cv/sql/pool.hpp>
#include <cv/types/validation.hpp>
#include <cv/util/clock.hpp>
#include <cv/util/files.hpp>
#include <cv/util/uuid.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace cv::gateway::methods {
namespace {

using detail::kTarget;

// The search resumes past the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty: an empty one matches at every position and
// the loop would never end.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
  return text;
}

// What installing and uninstalling differ in.
struct ConnectorStep {
  const char* verb;  // "install" / "uninstall"
  // Written to the client's record only once the file step and the name update have both
  // succeeded.
  const char* success_status;
  const char* success_event;
  const char* failure_event;
  // A plain function pointer, so both steps can be compile-time constants and the blocking job
  // needs to copy nothing else from the step.
  cv::Result<void> (*file_step)(const ClientRecord&);
};

// Both steps must outlive the call that uses them: run_connector_step is a coroutine that takes
// its step by reference and still reads it after its awaits, when the function that started it has
// long returned.
constexpr ConnectorStep kInstall{"install", "Configured", "client.connector.installed",
                                 "client.connector.install.failed", &client::install_connector_entry};
// Uninstalling puts the client back to "Detected", the status scan_clients gives a newly found
// one.
constexpr ConnectorStep kUninstall{"uninstall", "Detected", "client.connector.uninstalled",
                                   "client.connector.uninstall.failed", &client::remove_connector_entry};

// Whatever exists at a template's path counts, of any kind: the scan only records the client. Reading
// or replacing the file is where a FIFO, a device or a socket is refused.
bool is_config_file(const std::string& path) {
  // stat follows symbolic links, so a dangling link counts as absent, and so does a path that
  // cannot be examined for another reason, such as a folder without search permission.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// File work leaves the event loop, and one config file step runs at a time, so that two commands on the
// same file cannot interleave their read and replace.
Op<void> run_file_step(const ConnectorStep& step, ClientRecord client) {
  // The job owns its copy of the client and captures the function pointer rather than the step, so
  // it refers to nothing in this coroutine's frame while it runs elsewhere.
  auto job = [file_step = step.file_step, client = std::move(client)] {
    // There is one mutex for the whole process, shared by installs and uninstalls whatever file
    // they touch, because both go through this same lambda.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    return file_step(client);
  };
  auto op = cv::sql::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

// Which of the paths name a config file, looked at off the event loop: a home folder may be on a slow mount.
cv::async::Task<std::vector<bool>> find_config_files(std::vector<std::string> paths) {
  auto job = [paths = std::move(paths)] {
    // The answers keep the order of the paths: scan_clients pairs present[i] with paths[i] and
    // with the template at i, so no path may be skipped here.
    std::vector<bool> found;
    found.reserve(paths.size());
    for (const auto& path : paths) found.push_back(is_config_file(path));
    return found;
  };
  auto op = cv::sql::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

// Shared body of install and uninstall: read the client, change its file, then write name, status
// and event. The file comes first so that the record never reports a success that did not happen.
// An unknown id ends before anything is touched. A store error after the file step is returned as
// it is, without an event, and the file change is not undone.
Op<void> run_connector_step(Store db, std::string id, const ConnectorStep& step) {
  auto found = co_await db->get_client(id);
  if (!found) {
    log::error(kTarget, "Failed to fetch client {}: {}", id, found.error().display());
    co_return cv::Unexpected(std::move(found.error()));
  }
  const ClientRecord client = std::move(*found);
  // The file step gets a copy, since the name is still needed for the event payloads and the
  // update below.
  auto file_op = run_file_step(step, client);
  if (auto written = co_await std::move(file_op); !written) {
    const std::string error = written.error().display();
    std::string status = "Error";
    // A failure to store the "Error" status is only logged, so the caller still learns of the file
    // problem that caused it.
    if (auto set = co_await db->update_client_status(id, std::move(status)); !set)
      log::error(kTarget, "Failed to update client status: {}", set.error().display());
    const std::string payload = detail::payload_text({{"error", error}, {"id", id}, {"name", client.name}});
    co_await detail::record_event(*db, step.failure_event, payload);
    log::error(kTarget, "Failed to {} connector: {}", step.verb, error);
    co_return cv::Unexpected(GatewayError::connector_operation(fmt::format("Failed to {} connector: {}", step.verb, error)));
  }
  std::string name = client.name;
  // Writes back the name read at the start. Unlike the status update in the failure branch, an
  // error here ends the command, before the status is changed.
  if (auto renamed = co_await db->update_client(id, std::move(name)); !renamed) {
    log::error(kTarget, "Failed to update client name during {}: {}", step.verb, renamed.error().display());
    co_return cv::Unexpected(std::move(renamed.error()));
  }
  std::string status = step.success_status;
  if (auto set = co_await db->update_client_status(id, std::move(status)); !set) {
    log::error(kTarget, "Failed to update client status after {}: {}", step.verb, set.error().display());
    co_return cv::Unexpected(std::move(set.error()));
  }
  // Reached only after both store updates, so a success event implies that the new status was
  // stored.
  const std::string payload = detail::payload_text({{"id", id}, {"name", client.name}});
  co_await detail::record_event(*db, step.success_event, payload);
  co_return cv::Result<void>{};
}

}  // namespace

// Matches the templates against the disk and the recorded clients, and answers with all records,
// old and new. Failing to read the templates, the home folder or the records ends the scan before
// anything is written; after that, a failed write skips just the one client.
Op<std::vector<ClientRecord>> scan_clients(Store db) {
  std::string os = "linux";
  auto templates = co_await db->get_client_templates(std::move(os));
  if (!templates) {
    const std::string message = "Failed to get client templates for scanning: " + templates.error().display();
    log::error(kTarget, "{}", message);
    co_return cv::Unexpected(GatewayError::configuration(message));
  }
  const auto home = cv::util::home_directory();
  if (!home) {
    log::error(kTarget, "Failed to get home directory");
    co_return cv::Unexpected(GatewayError::configuration("Failed to get home directory"));
  }
  auto recorded = co_await db->get_clients();
  if (!recorded) {
    log::error(kTarget, "Failed to fetch existing clients: {}", recorded.error().display());
    co_return cv::Unexpected(std::move(recorded.error()));
  }
  // Reply order follows the records as read, then the clients created now.
  std::vector<ClientRecord> clients = std::move(*recorded);
  // Holds positions rather than pointers because the vector grows during the scan. If two records
  // share a path, emplace keeps the first.
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < clients.size(); ++i) by_path.emplace(clients[i].config_path, i);

  std::vector<std::string> paths;
  // One path per template, at the same index. With the home folder "/home/u", "{home}/.app/x.json"
  // becomes "/home/u/.app/x.json".
  for (const auto& t : *templates) paths.push_back(replace_all(t.config_template, "{home}", *home));
  // The paths are passed by copy, because the loop below still reads them.
  auto looked = find_config_files(paths);
  const std::vector<bool> present = co_await std::move(looked);

  for (std::size_t at = 0; at < templates->size(); ++at) {
    const auto& t = (*templates)[at];
    const std::string& path = paths[at];
    // A template without a file is passed over; a client recorded earlier at that path stays in
    // the reply unchanged.
    if (!present[at]) continue;
    if (auto known = by_path.find(path); known != by_path.end()) {
      // This reference survives the await below: the vector belongs to this coroutine and grows
      // only in the branch for new clients.
      auto& client = clients[known->second];
      // Nothing is written when name and key already agree, so repeating a scan does not rewrite
      // such records.
      if (client.name == t.name && client.template_key == t.key) continue;
      std::string id = client.id;
      std::string name = t.name;
      if (auto renamed = co_await db->update_client(std::move(id), std::move(name)); !renamed) {
        log::error(kTarget, "Failed to update client: {}", renamed.error().display());
        continue;
      }
      // The reply's copy changes only after the store has accepted the name; a failed update
      // leaves the record as it was read.
      client.name = t.name;
      client.template_key = t.key;
      continue;
    }
    ClientRecord client;
    client.id = cv::util::uuid_v4();
    client.name = t.name;
    client.status = "Detected";
    client.config_path = path;
    // One clock reading, cut to whole milliseconds, serves both fields, so a new client starts
    // with equal times.
    client.created_at = client.updated_at = std::floor(cv::util::now_ms());
    client.template_key = t.key;
    if (auto created = co_await db->create_client(client); !created) {
      log::error(kTarget, "Failed to create client: {}", created.error().display());
      continue;
    }
    // Must come before the push: the current size is the index the client is about to get, for
    // example 3 when three are held. Indexing it also means that a second template with the same
    // path updates this client instead of creating another.
    by_path.emplace(path, clients.size());
    clients.push_back(std::move(client));
  }
  co_return clients;
}

// An invalid form is refused before the store is reached. The store's result is passed on as it
// is, with no event or log line from here.
Op<void> update_client(Store db, std::string id, ClientFormData form) {
  if (auto report = form.validate(); !report.empty()) co_return cv::Unexpected(to_gateway_error(std::move(report)));
  co_return co_await db->update_client(std::move(id), std::move(form.name));
}

Op<void> remove_client(Store db, std::string id) {
  // The id is not moved into the store call, since the log line and the event still need it. A
  // failure is logged but records no event.
  if (auto removed = co_await db->remove_client(id); !removed) {
    log::error(kTarget, "Failed to remove client {}: {}", id, removed.error().display());
    co_return cv::Unexpected(std::move(removed.error()));
  }
  const std::string payload = "Client ID: " + id;
  co_await detail::record_event(*db, "client.deleted", payload);
  co_return cv::Result<void>{};
}

Op<void> install_connector(Store db, std::string id) { return run_connector_step(std::move(db), std::move(id), kInstall); }

Op<void> uninstall_connector(Store db, std::string id) {
  return run_connector_step(std::move(db), std::move(id), kUninstall);
}

Op<std::vector<std::string>> get_client_server_ids(Store db, std::string client_id) {
  // The field is named "id" here but "client_id" in set_client_server_ids.
  if (client_id.empty()) {
    log::warn(kTarget, "Get client server IDs failed: Client ID cannot be empty");
    co_return cv::Unexpected(GatewayError::validation({ValidationError::make_field("id", "Cannot be empty")}));
  }
  auto ids = co_await db->get_client_server_ids(client_id);
  if (!ids) log::error(kTarget, "Failed to fetch server IDs for client {}: {}", client_id, ids.error().display());
  co_return ids;
}

// Both outcomes of the store call are recorded as events; an empty client id is refused earlier
// and leaves only a warning in the log. An empty server list is passed to the store like any
// other.
Op<void> set_client_server_ids(Store db, std::string client_id, std::vector<std::string> server_ids) {
  if (client_id.empty()) {
    log::warn(kTarget, "Set client server IDs failed: Client ID cannot be empty");
    co_return cv::Unexpected(GatewayError::validation({ValidationError::make_field("client_id", "Cannot be empty")}));
  }
  auto set = co_await db->set_client_server_ids(client_id, server_ids);
  if (set) {
    // For client "c" with servers "a" and "b" the text is
    // {"client_id":"c","server_count":2,"server_ids":["a","b"]}.
    const std::string payload = detail::payload_text(
        {{"client_id", client_id}, {"server_count", server_ids.size()}, {"server_ids", server_ids}});
    co_await detail::record_event(*db, "client.servers.updated", payload);
    co_return set;
  }
  const std::string error = set.error().display();
  const std::string payload = detail::payload_text({{"client_id", client_id}, {"error", error}});
  co_await detail::record_event(*db, "client.servers.update.failed", payload);
  log::error(kTarget, "Failed to set client-server associations for client {}: {}", client_id, error);
  co_return set;
}

}  // namespace cv::gateway::methods
