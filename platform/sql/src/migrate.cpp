/*
 * Brings a SQLite database up to date by running versioned SQL scripts and recording each one in a
 * bookkeeping table. The recorded history is checked first: a row marked unsuccessful, or a
 * version absent from the given set, stops the call before any script runs. The scripts are then
 * taken in the order given; those already recorded with the same checksum are skipped, and each of
 * the others runs in one transaction with its own row. The first error ends the call, and versions
 * committed before it stay applied.
 */
#include <cv/sql/migrate.hpp>
#include <cv/util/digest.hpp>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <chrono>
#include <map>

namespace cv::sql {

// Hashes the raw bytes with SHA-384, which fills 48 bytes, so even a changed space or comment
// counts as a modified script.
Checksum checksum(std::string_view script) {
  Checksum out{};
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

std::string to_hex(const Checksum& c) {
  return cv::util::to_hex(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
}

namespace {

// For failures not tied to one script; a failing script is reported with its version instead.
std::string general(const Error& e) { return fmt::format("while executing migrations: {}", e.text()); }

}  // namespace

std::expected<void, std::string> migrate(Connection& conn, std::span<const Migration> migrations,
                                         std::string_view table) {
  // SQLite needs no separate migration lock: set-up is the store's only user at this point.
  auto created = conn.execute_script(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    version BIGINT PRIMARY KEY,\n"
      "    description TEXT NOT NULL,\n"
      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "    success BOOLEAN NOT NULL,\n"
      "    checksum BLOB NOT NULL,\n"
      "    execution_time BIGINT NOT NULL\n"
      ");",
      table));
  if (!created) return std::unexpected(general(created.error()));

  {
    // Rows are inserted below only with success TRUE, inside the script's transaction, so a failed
    // run of this function leaves no false row behind.
    auto st = conn.prepare(fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", table));
    if (!st) return std::unexpected(general(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(general(row.error()));
    if (*row)
      return std::unexpected(fmt::format(
          "migration {} is partially applied; fix and remove row from `{}` table", st->int64(0), table));
  }

  // Read once and not extended by the loop below: a version listed twice is not skipped, and its
  // second row would break the primary key.
  std::map<std::int64_t, std::string> applied;
  {
    auto st = conn.prepare(fmt::format("SELECT version, checksum FROM {} ORDER BY version", table));
    if (!st) return std::unexpected(general(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(general(row.error()));
      if (!*row) break;
      applied.emplace(st->int64(0), st->blob(1));
    }
  }
  for (const auto& [version, _] : applied) {
    bool known = false;
    for (const auto& m : migrations) known = known || m.version == version;
    if (!known)
      return std::unexpected(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
  }

  for (const auto& m : migrations) {
    auto sum = checksum(m.sql);
    if (auto it = applied.find(m.version); it != applied.end()) {
      // Without the size test, a longer stored blob that starts with the same 48 bytes would
      // compare equal.
      if (it->second.size() != sum.size() || it->second.compare(0, sum.size(), reinterpret_cast<const char*>(sum.data()), sum.size()) != 0)
        return std::unexpected(fmt::format("migration {} was previously applied but has been modified", m.version));
      continue;
    }
    // Scripts must not manage transactions themselves: SQLite refuses a nested BEGIN, and an inner
    // COMMIT would separate the script from its row.
    if (auto r = conn.execute_script("BEGIN"); !r) return std::unexpected(general(r.error()));
    auto rollback = [&] { (void)conn.execute_script("ROLLBACK"); };
    auto start = std::chrono::steady_clock::now();
    if (auto r = conn.execute_script(m.sql); !r) {
      rollback();
      return std::unexpected(fmt::format("while executing migration {}: {}", m.version, r.error().text()));
    }
    {
      auto st = conn.prepare(fmt::format(
          "INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
          table));
      if (!st) {
        rollback();
        return std::unexpected(general(st.error()));
      }
      // Each bind runs only if the one before it worked, so the single check of done covers
      // binding and execution.
      Result<void> b = st->bind(1, m.version);
      if (b) b = st->bind(2, m.description);
      if (b) b = st->bind_blob(3, std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
      Result<std::int64_t> done = b ? st->execute() : std::unexpected(b.error());
      if (!done) {
        rollback();
        return std::unexpected(general(done.error()));
      }
    }
    // A failed COMMIT, on a busy database for instance, can leave the transaction open.
    if (auto r = conn.execute_script("COMMIT"); !r) {
      rollback();
      return std::unexpected(general(r.error()));
    }
    // Taken after COMMIT so that it includes the commit itself; until the UPDATE the row holds -1.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    auto st = conn.prepare(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", table));
    if (!st) return std::unexpected(general(st.error()));
    if (auto b = st->bind_all(static_cast<std::int64_t>(elapsed.count()), m.version); !b)
      return std::unexpected(general(b.error()));
    if (auto r = st->execute(); !r) return std::unexpected(general(r.error()));
  }
  return {};
}

}  // namespace cv::sql
