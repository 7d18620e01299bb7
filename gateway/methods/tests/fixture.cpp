/*
 * Runs a test's SQL through its own connection to the gateway's database file, and closes that
 * connection before asserting the outcome.
 */
#include "fixture.hpp"

#include <sqlite3.h>

namespace cv::test {

void CatalogueTest::sql(const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
  const std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

}  // namespace cv::test
