/*
 * Checks migrate against real SQLite files: versions run once, a failing script is undone as a
 * whole, and a history that does not match is refused. Each database lives in a fresh temporary
 * directory, and results are read back with plain SQL.
 */
#include <cv/sql/migrate.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct Db {
  std::filesystem::path dir;
  std::unique_ptr<cv::sql::Connection> conn;
  Db() {
    char tmpl[] = "/tmp/cv_migrate_test.XXXXXX";
    dir = mkdtemp(tmpl);
    cv::sql::ConnectOptions o{dir / "m.db", true};
    conn = std::move(*cv::sql::Connection::open(o));
  }
  // The connection closes before its directory is deleted.
  ~Db() {
    conn.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::int64_t scalar(const std::string& sql) {
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st) << sql;
    EXPECT_TRUE(*st->step()) << sql;
    return st->int64(0);
  }
};

// Version 2 needs the table from version 1, and its two rows make a repeated or partial run
// visible in the count.
const cv::sql::Migration kSet[] = {
    {1, "one", "CREATE TABLE a (x INTEGER);"},
    {2, "two", "INSERT INTO a VALUES (1); INSERT INTO a VALUES (2);"},
    {3, "three", "CREATE TABLE b (y INTEGER);"},
};

}  // namespace

TEST(Migrate, AppliesEachVersionOnceAndRecordsIt) {
  Db db;
  ASSERT_TRUE(cv::sql::migrate(*db.conn, kSet, "_m"));
  // The second run has to skip everything; running version 1 again would fail because table a
  // exists.
  ASSERT_TRUE(cv::sql::migrate(*db.conn, kSet, "_m"));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM a"), 2);
  // 48 is the length of a SHA-384 digest, and a time of at least 0 shows that the initial -1 was
  // replaced.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM _m WHERE success AND length(checksum) = 48 AND execution_time >= 0"), 3);
}

TEST(Migrate, AFailingStatementRollsBackItsWholeVersion) {
  Db db;
  const cv::sql::Migration bad[] = {
      kSet[0],
      {2, "two", "INSERT INTO a VALUES (1); INSERT INTO a VALUES (2); INSERT INTO nowhere VALUES (3);"},
  };
  auto r = cv::sql::migrate(*db.conn, bad, "_m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "while executing migration 2: no such table: nowhere");
  // Version 1 was committed, so a exists with its row in _m; both inserts of version 2 were undone
  // with the failing third statement.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM a"), 0);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM _m"), 1);
}

TEST(Migrate, RefusedHistoriesLeaveTheDatabaseAlone) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* message;
  };
  const Case cases[] = {
      {"unknown version", "INSERT INTO _m VALUES (9, 'later', CURRENT_TIMESTAMP, TRUE, x'00', 0)",
       "migration 9 was previously applied but is missing in the resolved migrations"},
      {"changed script", "UPDATE _m SET checksum = x'00' WHERE version = 1",
       "migration 1 was previously applied but has been modified"},
      {"partial version", "UPDATE _m SET success = FALSE WHERE version = 2",
       "migration 2 is partially applied; fix and remove row from `_m` table"},
  };
  for (const auto& c : cases) {
    Db db;
    // Only versions 1 and 2 are applied, so version 3 is still pending when the history is
    // altered.
    ASSERT_TRUE(cv::sql::migrate(*db.conn, std::span(kSet, 2), "_m"));
    ASSERT_TRUE(db.conn->execute_script(c.tamper));
    auto r = cv::sql::migrate(*db.conn, kSet, "_m");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    // Table b comes from version 3; its absence shows that the pending script did not run.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'b'"), 0) << c.name;
  }
}
