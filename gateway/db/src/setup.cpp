#include <cv/gateway/db/migrations.hpp>
#include <cv/gateway/db/sql_store.hpp>

#include <cv/json/json.hpp>
#include <cv/log/log.hpp>
#include <cv/util/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace cv::db::setup {
namespace {

constexpr std::string_view kTarget = "system:DBSetup";

using SetupResult = std::expected<std::shared_ptr<CorvallenGatewayDB>, std::string>;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }


// Every folder made here is owner-only whatever the umask, the missing ancestors (the data folder)
// included; folders that exist already are left as they are.
std::expected<void, std::string> make_folder(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (auto p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  missing.insert(missing.begin(), dir);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(os_error(errno));
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(os_error(err));
  }
  return {};
}

// Another local user who owns the database, or may write where it lies, could swap in a database of
// their own: such a folder or file is refused rather than used.
std::expected<void, std::string> check_private(const std::filesystem::path& p, std::string_view what) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("Database {} {} belongs to another user (uid {})", what, p.string(), st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(fmt::format("Database {} {} can be written by other users (mode {:04o}); allow only its owner",
                                       what, p.string(), st.st_mode & 07777));
  return {};
}

// SQLite would create the file 0644 & ~umask; it is created here first, owner-only.
// SQLite gives the WAL and shared-memory files the database file's mode.
std::expected<void, std::string> create_database(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error(err));
  cv::sql::ConnectOptions options;
  options.path = file;
  options.create = true;
  auto conn = cv::sql::Connection::open(options);  // sets WAL on the new file
  if (!conn) return std::unexpected(conn.error().text());
  return {};
}

}  // namespace

}  // namespace cv::db::setup

namespace cv::db::setup {

cv::async::Task<SetupResult> setup_database(std::filesystem::path base_path) {
  const auto file = base_path / "database" / "gateway.db";
  const std::string file_text = file.string();
  if (!cv::util::valid_utf8(file_text)) co_return std::unexpected(std::string("Database path contains invalid UTF-8 characters."));
  cv::log::info(kTarget, "Ensuring database setup at: {}", file_text);

  const auto folder = file.parent_path();
  if (folder.empty())
    co_return std::unexpected(fmt::format("Could not determine parent directory for database path: {}", file_text));
  auto make = [folder]() -> std::expected<void, std::string> {
    if (auto made = make_folder(folder); !made) return made;
    return check_private(folder, "folder");
  };
  auto made = co_await cv::sql::run_blocking(std::move(make));
  if (!made) co_return std::unexpected(std::move(made.error()));
  cv::log::debug(kTarget, "Ensured database directory exists: {}", cv::json::debug_quote(folder.string()));

  auto prepare_file = [file]() -> std::expected<bool, std::string> {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      if (auto checked = check_private(file, "file"); !checked) return std::unexpected(std::move(checked.error()));
      return false;
    }
    auto created = create_database(file);
    if (!created) return std::unexpected(std::move(created.error()));
    return true;
  };
  auto prepared = co_await cv::sql::run_blocking(std::move(prepare_file));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (*prepared)
    cv::log::info(kTarget, "Database file created: {}", file_text);
  else
    cv::log::debug(kTarget, "Database file already exists.");

  cv::sql::PoolOptions options;
  options.connect.path = file;
  auto pool = cv::sql::Pool::create(options);
  {
    // One connection opened, checked and given back: a file that is not a
    // database fails here rather than at the first store call.
    auto first = co_await pool.acquire();
    if (!first) {
      pool.close();
      co_return std::unexpected(first.error().text());
    }
  }
  cv::log::debug(kTarget, "Database connection pool established.");

  cv::log::info(kTarget, "Applying database migrations...");
  auto apply = [](cv::sql::Connection& c) { return cv::sql::migrate(c, migrator(), kMigrationsTable); };
  auto migrated = co_await pool.run(std::move(apply));
  if (!migrated || !*migrated) {
    pool.close();
    co_return std::unexpected(migrated ? std::move(migrated->error()) : migrated.error().text());
  }
  cv::log::info(kTarget, "Database migrations successfully applied.");
  cv::log::info(kTarget, "Database setup complete.");
  co_return std::make_shared<CorvallenSqlStore>(std::move(pool));
}

}  // namespace cv::db::setup
