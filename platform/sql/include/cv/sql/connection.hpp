#pragma once
// One SQLite connection and its prepared statements. Every call here blocks:
// it is used only on the pool's own threads (see pool.hpp), never on an I/O thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace cv::sql {

struct Error {
  enum class Kind {
    Database,     // SQLite reported it; code/extended_code are set
    PoolTimeout,  // no connection within the acquire time-out
    PoolClosed,
    Cancelled,
    Encode,       // a value could not be bound (text that is not UTF-8)
    Decode,       // a column could not be read as the asked type
  };
  Kind kind = Kind::Database;
  int code = 0;           // primary result code
  int extended_code = 0;  // extended result code (e.g. 2067 for a UNIQUE violation)
  std::string message;

  const std::string& text() const { return message; }
  bool is_unique_violation() const;  // SQLITE_CONSTRAINT_PRIMARYKEY or SQLITE_CONSTRAINT_UNIQUE
};

template <class T>
using Result = std::expected<T, Error>;

struct ConnectOptions {
  std::filesystem::path path;
  bool create = false;                                    // allow SQLite to create the file
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 100;
};

class Connection;

// A prepared statement borrowed from a connection's cache (or owned, when not
// cached). Bindings are 1-based, columns 0-based. Destruction resets it.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Text is checked for UTF-8 here; a bad text fails the bind (Kind::Encode).
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind(int index, std::nullopt_t);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind_blob(int index, std::string_view bytes);

  template <class... A>
  Result<void> bind_all(const A&... args) {
    int i = 0;
    Result<void> r;
    ((r ? (void)(r = bind(++i, args)) : (void)0), ...);
    return r;
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Steps to the end; returns the number of rows changed.
  Result<std::int64_t> execute();

  int column_count() const;
  int column_index(std::string_view name) const;  // -1 when absent
  bool is_null(int col) const;
  // Text columns must hold TEXT (or NULL for the optional form) in valid UTF-8.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  // SQLite's own conversion to a double, whatever the stored type.
  double real(int col) const;
  std::int64_t int64(int col) const;
  std::string blob(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool owned, bool* in_use);
  Error error() const;
  Error decode_error(int col, std::string_view what) const;
  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool owned_;
  bool* in_use_;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // From the per-connection LRU cache of prepared statements.
  Result<Statement> prepare(std::string_view sql);
  // Runs a script of one or more statements (no parameters).
  Result<void> execute_script(std::string_view sql);
  bool in_transaction() const;
  // The last error of the connection as an Error value.
  Error last_error() const;
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

  std::chrono::steady_clock::time_point created_at() const { return created_; }
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use = false;
  };
  explicit Connection(sqlite3* db, std::size_t capacity);
  sqlite3* db_;
  std::size_t capacity_;
  std::list<Cached> lru_;  // front = most recently used
  std::unordered_map<std::string_view, std::list<Cached>::iterator> cache_;
  std::chrono::steady_clock::time_point created_;
};

Error error_from(sqlite3* db, int rc);

}  // namespace cv::sql
