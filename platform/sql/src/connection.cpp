/*
 * Wraps SQLite's C interface: opens a connection, hands out prepared statements and turns result
 * codes into Error values. prepare lends a Statement from a least-recently-used cache when it can
 * and otherwise gives one that owns its handle; the caller binds, steps and reads columns, and the
 * destructor returns or finalizes it. A lent Statement points into its Connection's cache, so it
 * must be destroyed before the Connection. SQLite's own mutex is switched off at opening, so only
 * one thread at a time may use a connection and its statements.
 */
#include <cv/sql/connection.hpp>
#include <cv/util/text.hpp>

#include <sqlite3.h>

#include <fmt/format.h>

namespace cv::sql {

// Tests the extended code because the primary one, SQLITE_CONSTRAINT, also covers foreign-key, NOT
// NULL and CHECK failures.
bool Error::is_unique_violation() const {
  return kind == Kind::Database &&
         (extended_code == SQLITE_CONSTRAINT_PRIMARYKEY || extended_code == SQLITE_CONSTRAINT_UNIQUE);
}


// Call it before anything else uses db, since SQLite keeps just the latest error. The low byte of
// rc is the primary code: 2067 & 0xFF is 19, SQLITE_CONSTRAINT. The handle's message is taken when
// its stored code agrees with rc, at least in that byte; otherwise, or with a null db, the generic
// text for rc is used.
Error error_from(sqlite3* db, int rc) {
  Error e;
  e.kind = Error::Kind::Database;
  e.code = rc & 0xFF;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  if (db && sqlite3_errcode(db) == rc)
    e.message = sqlite3_errmsg(db);
  else if (db && (sqlite3_extended_errcode(db) & 0xFF) == (rc & 0xFF))
    e.message = sqlite3_errmsg(db);
  else
    e.message = sqlite3_errstr(rc);
  if (e.extended_code == 0) e.extended_code = rc;
  return e;
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, bool owned, bool* in_use)
    : conn_(conn), stmt_(stmt), owned_(owned), in_use_(in_use) {}

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), owned_(o.owned_), in_use_(o.in_use_) {
  // With stmt_ null the source's destructor does nothing, so the handle is released once.
  o.stmt_ = nullptr;
  o.in_use_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // A reset leaves the bindings set, so they are cleared separately; otherwise the next borrower
    // would inherit this one's values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (in_use_) *in_use_ = false;
  }
}

Error Statement::error() const { return conn_->last_error(); }

Error Statement::decode_error(int col, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  Error e;
  e.kind = Error::Kind::Decode;
  e.message = fmt::format("error occurred while decoding column \"{}\": {}", name ? name : "?", what);
  return e;
}

Result<void> Statement::bind(int index, std::string_view text) {
  if (!cv::util::valid_utf8(text)) {
    Error e;
    e.kind = Error::Kind::Encode;
    e.message = fmt::format("parameter {} is not valid UTF-8 text", index);
    return std::unexpected(std::move(e));
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so text need not outlive it.
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind(index, std::nullopt);
  return bind(index, std::string_view(*text));
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is read before the reset, which is itself a call on the same connection.
  auto e = error_from(conn_->handle(), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

Result<std::int64_t> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return conn_->changes();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  return -1;
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::string> Statement::text(int col) const {
  // The type is asked first because sqlite3_column_text would convert a number to text and hide
  // the mismatch.
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::unexpected(decode_error(col, "unexpected null; try decoding as an `Option`"));
  if (t != SQLITE_TEXT) return std::unexpected(decode_error(col, "mismatched types; the value is not TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is read after the text call, so it measures the UTF-8 form, and zero bytes
  // inside the value are kept.
  std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!cv::util::valid_utf8(s)) return std::unexpected(decode_error(col, "invalid utf-8 sequence"));
  return s;
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(col);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
std::string Statement::blob(int col) const {
  // SQLite gives a null pointer for a zero-length blob as well as for NULL; both become an empty
  // string.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// --------------------------------------------------------------- Connection

Connection::Connection(sqlite3* db, std::size_t capacity)
    : db_(db), capacity_(capacity), created_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  // Finalized before the close, because sqlite3_close_v2 keeps the database open while statements
  // remain.
  for (auto& c : lru_) sqlite3_finalize(c.stmt);
  lru_.clear();
  cache_.clear();
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& o) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX;
  if (o.create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  std::string path = o.path.string();
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is read before the close. SQLite usually returns a
    // handle even when opening fails.
    Error e = error_from(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(o.busy_timeout.count()));
  std::unique_ptr<Connection> conn(new Connection(db, o.statement_cache_capacity));
  // journal_mode answers with a row; both pragmas go through the plain exec path.
  if (auto r = conn->execute_script("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"); !r)
    return std::unexpected(r.error());
  return conn;
}

Error Connection::last_error() const {
  Error e;
  e.kind = Error::Kind::Database;
  e.code = sqlite3_errcode(db_);
  e.extended_code = sqlite3_extended_errcode(db_);
  e.message = sqlite3_errmsg(db_);
  return e;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Autocommit is off from BEGIN until the COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Stops at the first failing statement; outside a transaction, the ones before it keep their
// effect.
Result<void> Connection::execute_script(std::string_view sql) {
  std::string s(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e;
    e.kind = Error::Kind::Database;
    e.code = rc & 0xFF;
    e.extended_code = sqlite3_extended_errcode(db_);
    e.message = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

// A cached statement that is already lent out is not shared, since its bindings and position
// belong to the holder; the same SQL then gets a separate, owned statement. With capacity 1 and A
// held, preparing B also gives an owned one; once A is returned, preparing B evicts it.
Result<Statement> Connection::prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end() && !it->second->in_use) {
    lru_.splice(lru_.begin(), lru_, it->second);
    auto& c = *it->second;
    c.in_use = true;
    return Statement(this, c.stmt, false, &c.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    auto e = error_from(db_, rc);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(e));
  }
  if (capacity_ == 0 || cache_.contains(sql)) return Statement(this, stmt, true, nullptr);
  // Evict the least recently used statement that nobody holds.
  if (cache_.size() >= capacity_) {
    for (auto it = lru_.end(); it != lru_.begin();) {
      --it;
      if (!it->in_use) {
        // The map entry goes first, because its key is a view of the string in the list node
        // erased below.
        cache_.erase(it->sql);
        sqlite3_finalize(it->stmt);
        lru_.erase(it);
        break;
      }
    }
    if (cache_.size() >= capacity_) return Statement(this, stmt, true, nullptr);
  }
  // The map key and the in_use pointer refer to this list node, not to the caller's sql. List
  // nodes do not move when others are spliced or erased, so both stay valid until eviction, which
  // skips statements in use.
  lru_.push_front(Cached{std::string(sql), stmt, true});
  auto it = lru_.begin();
  cache_.emplace(std::string_view(it->sql), it);
  return Statement(this, stmt, false, &it->in_use);
}

}  // namespace cv::sql
