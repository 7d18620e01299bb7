#pragma once
// Helpers for the store tests: temp folders, raw SQL on the file, running tasks.
#include <cv/async/runtime.hpp>
#include <cv/gateway/db/sql_store.hpp>
#include <cv/util/temp_dir.hpp>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cv {
// Readable failures in gtest output.
inline void PrintTo(const GatewayError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace cv

namespace cv::db::testing {

struct TempDir : cv::util::TempDir {
  TempDir() : cv::util::TempDir("cv_store_test") {}
  std::filesystem::path db_file() const { return path() / "database" / "gateway.db"; }
};

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` on the file, each column as text ("NULL" for NULL).
inline Rows rows(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << file;
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : "NULL");
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline std::string scalar(const std::filesystem::path& file, const std::string& sql) {
  auto r = rows(file, sql);
  return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
}

// Runs statements on the file (no foreign keys, so outside edits can make any row).
inline void exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << " in " << sql;
  sqlite3_free(msg);
  sqlite3_close(db);
}


// One runtime for the whole test binary.
inline cv::async::Runtime& runtime() {
  static cv::async::Runtime rt(4);
  return rt;
}

template <class T>
T run(cv::async::Task<T> task) {
  return runtime().block_on(std::move(task));
}

inline std::shared_ptr<CorvallenGatewayDB> open_store(const std::filesystem::path& base) {
  auto r = run(setup::setup_database(base));
  if (!r) {
    ADD_FAILURE() << "setup failed: " << r.error();
    return nullptr;
  }
  return *r;
}

}  // namespace cv::db::testing
