/*
 * Reads, edits and rewrites a client application's JSON configuration so that it holds or loses
 * one connector entry. Installing works out the connector command, loads the file into a JSON
 * value, changes that value in memory and writes it back; removal does the same without the
 * command, and stops early when the file is absent. Each step returns a Result, and the first
 * error ends the sequence before the write, so a file that can't be read or parsed is left as it
 * is. No state is shared between calls.
 */
#include <cv/gateway/methods/client_config.hpp>

#include <cv/log/log.hpp>
#include <cv/util/fd.hpp>
#include <cv/util/files.hpp>
#include <cv/util/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace cv::gateway::methods::client {
namespace fs = std::filesystem;

namespace {

// For example, ENOENT gives "No such file or directory (os error 2)".
std::string os_text(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }

// Returning Unexpected rather than a Result lets the same call serve functions with different
// value types.
cv::Unexpected config_error(std::string text) { return cv::Unexpected(GatewayError::configuration(std::move(text))); }

// 67,108,864 bytes. Both size checks use a strict comparison, so a file of exactly this size is
// still accepted.
constexpr off_t kMaxConfigBytes = off_t{64} << 20;

// Only a regular file is read: a FIFO or a device would block the reader or never end.
cv::Result<void> check_kind(const struct stat& st, const char* failure) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return config_error(failure + os_text(EISDIR));
  return config_error(std::string(failure) + "not a regular file");
}

enum class Presence { Absent, Present };

// Only "no such file or directory" means absent: any other failure to look at the path must not let an
// install replace a file it could not read.
cv::Result<Presence> presence(const fs::path& path) {
  // stat follows links, so a dangling link counts as absent and an install then creates the file
  // it points to.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (auto kind = check_kind(st, "Failed to read config file: "); !kind) return cv::Unexpected(std::move(kind.error()));
    return Presence::Present;
  }
  if (errno == ENOENT || errno == ENOTDIR) return Presence::Absent;
  return config_error("Failed to read config file: " + os_text(errno));
}

// Repeats the kind check on the open descriptor, because the path may name something else by now
// than when presence() looked at it.
cv::Result<std::string> read_text(const fs::path& path) {
  constexpr const char* kFailed = "Failed to read config file: ";
  // Non-blocking, so that a FIFO swapped in after the check cannot hold the open.
  cv::util::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.get() < 0) return config_error(kFailed + os_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return config_error(kFailed + os_text(errno));
  if (auto kind = check_kind(st, kFailed); !kind) return cv::Unexpected(std::move(kind.error()));
  const auto too_large = [&] { return config_error(std::string(kFailed) + "larger than 64 MiB"); };
  if (st.st_size > kMaxConfigBytes) return too_large();
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    const auto n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return config_error(kFailed + os_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is applied again to the bytes really read. The
    // text passes it by at most one 64 KiB buffer before the read stops.
    if (text.size() > static_cast<std::size_t>(kMaxConfigBytes)) return too_large();
  }
  if (!cv::util::valid_utf8(text)) return config_error("Failed to read config file: stream did not contain valid UTF-8");
  return text;
}

// The file a path finally names, following symbolic links, so that a rename replaces the target and the
// user's link survives.
cv::Result<fs::path> final_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A path that can't be examined, such as one that doesn't exist yet, ends the walk and is
    // returned as the target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path link = fs::read_symlink(path, ec);
    if (ec) return config_error("Failed to write config file: " + os_text(ec.value()));
    // A relative link is resolved against the directory of the link, not the working directory:
    // /home/u/a.json -> real/b.json becomes /home/u/real/b.json.
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  // Links that point at each other would loop forever, so 40 hops without an end are reported as
  // ELOOP.
  return config_error("Failed to write config file: " + os_text(ELOOP));
}

cv::json::Value connector_entry(std::string_view client_id, std::string_view command) {
  cv::json::Value entry = cv::json::Value::object();
  // array() is spelled out because nlohmann's JSON type turns a bare two-element brace list that
  // starts with a string into an object.
  entry["args"] = cv::json::Value::array({"--client-id", std::string(client_id)});
  entry["autoApprove"] = cv::json::Value::array();
  entry["command"] = std::string(command);
  entry["disabled"] = false;
  entry["env"] = cv::json::Value::object();
  return entry;
}

}  // namespace

cv::Result<cv::json::Value> read_config(const fs::path& path) {
  auto present = presence(path);
  if (!present) return cv::Unexpected(std::move(present.error()));
  if (*present == Presence::Absent) return cv::json::Value::object();
  auto text = read_text(path);
  if (!text) return cv::Unexpected(std::move(text.error()));
  auto value = cv::json::parse(*text);
  if (!value) return config_error("Failed to parse config: " + value.error().to_string());
  return std::move(*value);
}

cv::Result<void> update_config(cv::json::Value& config, std::string_view client_id, std::string_view command,
                               bool install) {
  // Removal succeeds even when there is nothing to remove. Other servers stay, and "mcpServers" is
  // kept even if it ends up empty.
  if (!install) {
    if (config.is_object()) {
      auto servers = config.find("mcpServers");
      if (servers != config.end() && servers->is_object()) servers->erase("corvallen");
    }
    return {};
  }
  // Both shape checks come before the first change, which is what leaves the value untouched on an
  // error.
  if (!config.is_null() && !config.is_object()) return config_error("Config file does not hold a JSON object");
  auto servers = config.is_object() ? config.find("mcpServers") : config.end();
  if (config.is_object() && servers != config.end() && !servers->is_null() && !servers->is_object()) {
    return config_error("Config file's \"mcpServers\" is not an object");
  }
  if (config.is_null()) config = cv::json::Value::object();
  // Indexing inserts a null when the key is missing, so a missing and a null "mcpServers" both
  // become an empty object below.
  auto& list = config["mcpServers"];
  if (list.is_null()) list = cv::json::Value::object();
  // The whole entry is replaced, so a repeated install resets "autoApprove", "disabled" and "env"
  // to their defaults.
  list["corvallen"] = connector_entry(client_id, command);
  return {};
}

cv::Result<void> write_config(const fs::path& path, const cv::json::Value& config) {
  auto target = final_target(path);
  if (!target) return cv::Unexpected(std::move(target.error()));
  // A bare file name has an empty parent path, which can't be created as a directory, so "."
  // stands in for it.
  const fs::path dir = target->has_parent_path() ? target->parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return config_error("Failed to create directory: " + os_text(ec.value()));
  const std::string bytes = cv::json::dump_pretty(config);

  auto write_failed = [](int err) { return config_error("Failed to write config file: " + os_text(err)); };
  // The replacement keeps the original's mode and owner; a new file is private to the user.
  struct stat old {};
  const bool existed = ::stat(target->c_str(), &old) == 0;
  if (existed) {
    if (auto kind = check_kind(old, "Failed to write config file: "); !kind) return kind;
  }
  // A rename would replace a file the user made read-only; honour the mode as an in-place write would.
  if (existed && ::access(target->c_str(), W_OK) != 0) return write_failed(errno);
  std::optional<cv::util::FileOwner> owner;
  if (existed) owner = cv::util::FileOwner{old.st_uid, old.st_gid};
  // The mask drops the file type bits from st_mode: 0100644 becomes 0644.
  auto replaced = cv::util::replace_file(*target, bytes, "cv", existed ? (old.st_mode & 07777) : 0600, owner);
  if (!replaced) return write_failed(replaced.error().err);
  return {};
}

cv::Result<std::string> get_connector_path() {
  std::error_code ec;
  // On Linux this link names the running binary, whatever the working directory or the way it was
  // started. The connector path is only composed from it, not checked to exist.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return config_error("Failed to get executable path: " + os_text(ec.value()));
  if (!exe.has_parent_path()) return config_error("Failed to get executable directory");
  const fs::path connector = exe.parent_path() / "cv_connector";
  log::info("system:Connector", "Using connector at: {}", connector.string());
  return connector.string();
}

cv::Result<void> install_connector_entry(const ClientRecord& client) {
  // Resolved before the file is touched, so a failure here changes nothing on disk.
  auto command = get_connector_path();
  if (!command) return cv::Unexpected(std::move(command.error()));
  auto config = read_config(client.config_path);
  if (!config) return cv::Unexpected(std::move(config.error()));
  if (auto changed = update_config(*config, client.id, *command, true); !changed) return changed;
  return write_config(client.config_path, *config);
}

cv::Result<void> remove_connector_entry(const ClientRecord& client) {
  auto present = presence(client.config_path);
  if (!present) return cv::Unexpected(std::move(present.error()));
  // Without this return, read_config would supply an empty object and the write would create a
  // file where the user had none.
  if (*present == Presence::Absent) return {};
  auto config = read_config(client.config_path);
  if (!config) return cv::Unexpected(std::move(config.error()));
  // The command is empty because the removal branch uses neither it nor the client id.
  if (auto changed = update_config(*config, client.id, "", false); !changed) return changed;
  return write_config(client.config_path, *config);
}

}  // namespace cv::gateway::methods::client
