/*
 * Implements the gateway's store on a pool of SQLite connections. A store method packs its
 * arguments and SQL into a job, awaits it on a pooled connection, and turns a failure into a
 * gateway error that names the operation. Small helpers prepare, bind and step statements, and row
 * readers mostly take columns by position, so a SELECT list and its reader must change together.
 * Server rows also hold JSON text: listings skip a row whose JSON cannot be read, while fetching
 * that server alone reports the error. Changes that need several statements run in an explicit
 * transaction.
 */
#include <cv/gateway/db/sql_store.hpp>

#include <cv/json/written_form.hpp>
#include <cv/log/log.hpp>
#include <cv/util/clock.hpp>
#include <cv/util/digest.hpp>
#include <cv/util/uuid.hpp>
#include <cv/util/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace cv::db {
namespace {

using cv::sql::Connection;
using cv::sql::Statement;
template <class T>
using SqlResult = cv::sql::Result<T>;
using Unexp = std::unexpected<cv::sql::Error>;

// read_server_row takes these columns by index, so their order is fixed. The text ends with a
// newline so that a WHERE clause can be appended directly, as get_server does.
constexpr std::string_view kServerColumns =
    "SELECT\n"
    "    id, name, transport, created_at, updated_at,\n"
    "    command, env, url, description, discovered, template_key\n"
    "FROM servers\n";

// Runs `f(Connection&) -> SqlResult<T>` on a pooled connection; a pool failure
// (time-out, closed) comes back as the same error type as a statement failure.
template <class F>
auto on_pool(const cv::sql::Pool& pool, F f)
    -> cv::async::Task<std::invoke_result_t<F&, Connection&>> {
  auto op = pool.run(std::move(f));
  auto r = co_await std::move(op);
  // The outer result belongs to the pool and the inner one to the job. Both are flattened into the
  // job's result type, so callers check for failure once.
  if (!r) co_return Unexp(std::move(r.error()));
  co_return std::move(*r);
}

// Arguments are bound to the `?` marks in the order given. The statement comes back bound but not
// yet stepped; a failed bind is returned like a failed prepare.
template <class... A>
SqlResult<Statement> prepare(Connection& c, std::string_view sql, const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return Unexp(st.error());
  if (auto b = st->bind_all(args...); !b) return Unexp(b.error());
  return st;
}

// For statements that return no rows. Callers compare the count in the result with zero to learn
// whether the id they were given exists.
template <class... A>
SqlResult<std::int64_t> execute(Connection& c, std::string_view sql, const A&... args) {
  auto st = prepare(c, sql, args...);
  if (!st) return Unexp(st.error());
  return st->execute();
}

// Reads every row with `read(const Statement&) -> SqlResult<T>`.
template <class T, class Read>
SqlResult<std::vector<T>> collect(Statement& st, Read read) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return Unexp(row.error());
    if (!*row) return out;
    auto v = read(st);
    // One unreadable row fails the entire read and drops the rows gathered so far, unlike
    // each_server, which can skip a row.
    if (!v) return Unexp(v.error());
    out.push_back(std::move(*v));
  }
}

// Reads the first row, if there is one, with `read(const Statement&) -> SqlResult<T>`.
template <class T, class Read>
SqlResult<std::optional<T>> first_row(Statement& st, Read read) {
  auto row = st.step();
  if (!row) return Unexp(row.error());
  // No row is a success with an empty optional, which lets callers tell "not found" from a failed
  // query. Further rows are never stepped to.
  if (!*row) return std::optional<T>{};
  auto v = read(st);
  if (!v) return Unexp(v.error());
  return std::optional<T>(std::move(*v));
}

// Leaves `env` and `discovered` as raw JSON text; read_stored_json parses them later, so a bad
// JSON value is not an SQL error here.
SqlResult<ServerRow> read_server_row(const Statement& st) {
  ServerRow r;
  auto id = st.text(0);
  if (!id) return Unexp(id.error());
  auto name = st.text(1);
  if (!name) return Unexp(name.error());
  auto transport = st.text(2);
  if (!transport) return Unexp(transport.error());
  r.id = std::move(*id);
  r.name = std::move(*name);
  r.transport = std::move(*transport);
  r.created_at = st.real(3);
  r.updated_at = st.real(4);
  // The order follows the SELECT list from column 5 on: i = 0 fills `command` from column 5, and i
  // = 5 fills `template_key` from column 10. SQL NULL is allowed in these columns only.
  std::optional<std::string>* opt[] = {&r.command, &r.env, &r.url, &r.description, &r.discovered, &r.template_key};
  for (int i = 0; i < 6; ++i) {
    auto v = st.optional_text(5 + i);
    if (!v) return Unexp(v.error());
    *opt[i] = std::move(*v);
  }
  return r;
}

// Both client queries select id, name, status, config_path, the two times and template_key in this
// order; the indexes below depend on it.
SqlResult<ClientRecord> read_client(const Statement& st) {
  ClientRecord c;
  std::string* text[] = {&c.id, &c.name, &c.status, &c.config_path};
  for (int i = 0; i < 4; ++i) {
    auto v = st.text(i);
    if (!v) return Unexp(v.error());
    *text[i] = std::move(*v);
  }
  c.created_at = st.real(4);
  c.updated_at = st.real(5);
  auto key = st.optional_text(6);
  if (!key) return Unexp(key.error());
  c.template_key = std::move(*key);
  return c;
}

SqlResult<ClientTemplateRecord> read_client_template(const Statement& st) {
  ClientTemplateRecord t;
  // Same order as the SELECT in get_client_templates. All four are read as required text.
  std::string* text[] = {&t.key, &t.name, &t.config_template, &t.os};
  for (int i = 0; i < 4; ++i) {
    auto v = st.text(i);
    if (!v) return Unexp(v.error());
    *text[i] = std::move(*v);
  }
  return t;
}

SqlResult<ServerTemplateRecord> read_server_template(const Statement& st) {
  ServerTemplateRecord t;
  std::string* text[] = {&t.key, &t.name, &t.description, &t.transport};
  for (int i = 0; i < 4; ++i) {
    auto v = st.text(i);
    if (!v) return Unexp(v.error());
    *text[i] = std::move(*v);
  }
  // The optional columns follow the four required ones, so i = 0 to 2 reads columns 4 to 6.
  std::optional<std::string>* opt[] = {&t.command, &t.env, &t.url};
  for (int i = 0; i < 3; ++i) {
    auto v = st.optional_text(4 + i);
    if (!v) return Unexp(v.error());
    *opt[i] = std::move(*v);
  }
  return t;
}

// Gives a value that was fetched but makes no sense the same error type as a failed statement, so
// it takes the same path to the caller.
cv::sql::Error decode_error(std::string_view column, std::string_view what) {
  cv::sql::Error e;
  e.kind = cv::sql::Error::Kind::Decode;
  e.message = fmt::format("error occurred while decoding column \"{}\": {}", column, what);
  return e;
}

// By column name, as the event log is read.
SqlResult<SystemEvent> read_event(const Statement& st) {
  // Looked up by name, so the order of the SELECT list does not matter here, but the four names
  // do.
  int id_col = st.column_index("id"), source_col = st.column_index("source"),
      type_col = st.column_index("event_type"), payload_col = st.column_index("payload");
  SystemEvent e;
  auto id = st.text(id_col);
  if (!id) return Unexp(id.error());
  auto source = st.text(source_col);
  if (!source) return Unexp(source.error());
  auto parsed = event_source_from_string(*source);
  // A source text that event_source_from_string does not know is an error, and through collect it
  // fails the whole page of events.
  if (!parsed) return Unexp(decode_error("source", fmt::format("invalid value \"{}\" for enum EventSource", *source)));
  auto type = st.text(type_col);
  if (!type) return Unexp(type.error());
  auto payload = st.optional_text(payload_col);
  if (!payload) return Unexp(payload.error());
  e.id = std::move(*id);
  e.source = *parsed;
  e.event_type = std::move(*type);
  e.payload = std::move(*payload);
  return e;
}

// JSON text of a value, refusing text that is not UTF-8 instead of mangling it.
std::expected<std::string, std::string> json_text(const json::Ordered& v) {
  if (!cv::util::utf8_everywhere(v)) return std::unexpected(std::string("a text is not valid UTF-8"));
  return json::dump(v);
}

// Drops the fraction of a millisecond: 1500.7 becomes 1500.0. The value stays a double, the type
// the time columns are read as.
double now_whole_ms() { return std::floor(cv::util::now_ms()); }

GatewayError query(std::string text) { return GatewayError::db_query(std::move(text)); }

void warn_skipped(const std::string& why) {
  cv::log::warn("system:proxy", "Failed to convert server record: {}", why);
}

// Each row is converted as soon as it is read, so only one row's JSON text is
// held at a time. Rows that cannot be converted are skipped and reported once
// every row has been read (nothing is reported when the query itself fails).
// `add(ServerRow&&)` converts and keeps a row, or says why it cannot.
template <class Add>
SqlResult<void> each_server(Statement& st, Add add) {
  std::vector<std::string> skipped;
  for (;;) {
    auto step = st.step();
    if (!step) return Unexp(step.error());
    if (!*step) break;
    auto row = read_server_row(st);
    // A column that cannot be read fails the whole listing. Only a refusal by `add`, which
    // concerns the row's content, is collected as a skip.
    if (!row) return Unexp(row.error());
    if (std::expected<void, std::string> added = add(std::move(*row)); !added) skipped.push_back(std::move(added.error()));
  }
  for (const auto& why : skipped) warn_skipped(why);
  return {};
}

// Builds typed records. `out` is filled through the callback, and a failed query discards what it
// holds.
SqlResult<std::vector<ServerRecord>> read_servers(Statement& st) {
  std::vector<ServerRecord> out;
  auto read = each_server(st, [&out](ServerRow&& row) -> std::expected<void, std::string> {
    auto rec = convert_row_to_record(std::move(row));
    if (!rec) return std::unexpected(std::move(rec.error()));
    out.push_back(std::move(*rec));
    return {};
  });
  if (!read) return Unexp(read.error());
  return out;
}

// A row's stored JSON, read back. This decides alone which rows can be read: a row it refuses is left
// out of every listing and refused by get_server, whatever form its text has.
struct StoredJson {
  // Empty both when the column is NULL and when the stored text is the JSON value null; the same
  // holds for `env`.
  std::optional<DiscoveredOnServer> discovered;
  std::optional<EnvMap> env;
};

// Takes the row by const reference and leaves its text untouched, because append_listed_server may
// still copy that text into the listing. `discovered` is read first, so its error is the one
// reported when both are bad.
std::expected<StoredJson, std::string> read_stored_json(const ServerRow& row) {
  StoredJson out;
  if (row.discovered) {
    // Each item is read once: it is moved out of the parsed text, not copied. It nests as deep as what
    // discovery accepted from the server, so that every discovery saved reads back.
    json::DecodeOptions taking;
    // This applies to the tree parsed from the text, not to `row`, whose string stays whole.
    taking.take_values = true;
    taking.peer_depth = true;
    auto d = json::decode_text(*row.discovered,
                               [](json::Node n) -> std::expected<std::optional<DiscoveredOnServer>, json::DecodeError> {
                                 if (n.is_null()) return std::optional<DiscoveredOnServer>{};
                                 auto r = DiscoveredOnServer::read(n);
                                 if (!r) return std::unexpected(std::move(r.error()));
                                 return std::optional<DiscoveredOnServer>(std::move(*r));
                               },
                               taking);
    if (!d) return std::unexpected(std::move(d.error()));
    out.discovered = std::move(*d);
  }
  if (row.env) {
    // Environments hold secrets: the reader's message never quotes a stored string.
    json::DecodeOptions hidden;
    hidden.hide_strings = true;
    auto e = json::decode_text(
        *row.env,
        [](json::Node n) -> std::expected<std::optional<EnvMap>, json::DecodeError> {
          if (n.is_null()) return std::optional<EnvMap>{};
          auto m = n.string_map();
          if (!m) return std::unexpected(std::move(m.error()));
          return std::optional<EnvMap>(std::move(*m));
        },
        hidden);
    if (!e) return std::unexpected(std::move(e.error()));
    out.env = std::move(*e);
  }
  return out;
}

// Pairs a row with the values parsed from it. The row's own `env` and `discovered` texts are
// dropped in favour of the typed ones, so `stored` must come from this same row.
ServerRecord record_of(ServerRow row, StoredJson stored) {
  ServerRecord r;
  r.id = std::move(row.id);
  r.name = std::move(row.name);
  r.transport = std::move(row.transport);
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  r.command = std::move(row.command);
  r.env = std::move(stored.env);
  r.url = std::move(row.url);
  r.description = std::move(row.description);
  r.discovered = std::move(stored.discovered);
  r.template_key = std::move(row.template_key);
  return r;
}

// Keeps an absent text apart from an empty one: none is written as null, an empty string as a
// quoted empty string.
void append_optional_text(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json::append_string(out, *s);
  } else {
    out.append("null");
  }
}

// A row in the listing's form: the bytes of to_json_text(ServerRecord), for a row that reads back as
// get_server reads it. Stored JSON that is already in that form is copied in; any other is written
// from the typed record.
std::expected<void, std::string> append_listed_server(std::string& out, ServerRow&& row) {
  // Parsed even when the text is then copied as it stands, since this parse decides whether the
  // row may be listed at all.
  auto stored = read_stored_json(row);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A NULL column needs no check, because the literal null is written for it below. One column in
  // another form is enough to send the whole row through the typed record.
  const bool as_stored = (!row.discovered || discovered_in_written_form(*row.discovered)) &&
                         (!row.env || env_in_written_form(*row.env));
  if (!as_stored) {
    // This consumes `row`, so the branch has to return before the code below reads it.
    out.append(to_json_text(record_of(std::move(row), std::move(*stored))));
    return {};
  }
  // Key names, key order and the explicit nulls must match what to_json_text writes for a
  // ServerRecord. A change to either has to be made in both, or rows of one listing would differ
  // in form.
  out.append(R"({"id":)");
  json::append_string(out, row.id);
  out.append(R"(,"name":)");
  json::append_string(out, row.name);
  out.append(R"(,"transport":)");
  json::append_string(out, row.transport);
  out.append(R"(,"createdAt":)");
  json::append_number(out, row.created_at);
  out.append(R"(,"updatedAt":)");
  json::append_number(out, row.updated_at);
  out.append(R"(,"command":)");
  append_optional_text(out, row.command);
  out.append(R"(,"env":)");
  // Copied without quoting or escaping, since it is JSON already; append_string would turn the
  // object into a string. `discovered` is treated the same way below.
  out.append(row.env ? std::string_view(*row.env) : std::string_view("null"));
  out.append(R"(,"url":)");
  append_optional_text(out, row.url);
  out.append(R"(,"description":)");
  append_optional_text(out, row.description);
  out.append(R"(,"discovered":)");
  out.append(row.discovered ? std::string_view(*row.discovered) : std::string_view("null"));
  out.append(R"(,"templateKey":)");
  append_optional_text(out, row.template_key);
  out.push_back('}');
  return {};
}

// The listing is about as large as the rows it is written from, which the database's used pages bound
// from above but for a few keys a row. Reserving that keeps a large listing from being copied each time
// it outgrows its buffer, and from touching twice its size in fresh memory. Capacity never written
// costs no memory; the bound keeps a long event log from claiming address space for nothing.
constexpr std::int64_t kMaxListingReserve = std::int64_t{64} << 20;

// Estimates the bytes in use. With 1000 pages, 200 of them free, and a page size of 4096, it
// returns 800 * 4096 = 3276800.
std::size_t listing_capacity(Connection& c) {
  auto st = prepare(c, "SELECT (c.page_count - f.freelist_count) * s.page_size\n"
                       "FROM pragma_page_count() c, pragma_freelist_count() f, pragma_page_size() s");
  // The size is only a hint, so a failure here returns 0 and the listing simply grows as it is
  // written.
  if (!st) return 0;
  auto used = first_row<std::int64_t>(*st, [](const Statement& s) -> SqlResult<std::int64_t> { return s.int64(0); });
  // Two layers are tested, the query result and then the optional row, before the number is used.
  // The clamp keeps it from going below zero, which the cast to an unsigned type would turn into a
  // huge size, and above 64 MiB.
  return used && *used ? static_cast<std::size_t>(std::clamp<std::int64_t>(**used, 0, kMaxListingReserve)) : 0;
}

// Writes the array into one string. `c` is needed besides the statement because the size estimate
// runs a query of its own on the same connection.
SqlResult<std::string> read_servers_json(Connection& c, Statement& st) {
  std::string out;
  out.reserve(listing_capacity(c));
  out.push_back('[');
  bool first = true;
  auto read = each_server(st, [&](ServerRow&& row) -> std::expected<void, std::string> {
    // Taken before the comma, so cutting back to it removes the comma together with whatever the
    // refused row had written.
    const std::size_t mark = out.size();
    if (!first) out.push_back(',');
    auto added = append_listed_server(out, std::move(row));
    if (!added) {
      out.resize(mark);
      return added;
    }
    // Cleared only once a row has been kept. With rows bad, A, bad, B the text is [A,B]: the first
    // refusal leaves `first` set, so A gets no comma. No kept rows gives [].
    first = false;
    return {};
  });
  if (!read) return Unexp(read.error());
  out.push_back(']');
  return out;
}

}  // namespace

// The row is parsed first and moved into the record afterwards; the reverse order would parse
// emptied strings.
std::expected<ServerRecord, std::string> convert_row_to_record(ServerRow row) {
  auto stored = read_stored_json(row);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return record_of(std::move(row), std::move(*stored));
}

// ------------------------------------------------------------------ servers

namespace {

// Every server row, read by `read(Connection&, Statement&) -> SqlResult<T>`. The stored JSON is read on
// the SQL thread too: a large catalogue takes a while, and that must not hold up an I/O thread.
template <class T, class Read>
DbTask<T> all_servers(const cv::sql::Pool& pool, Read read) {
  // `read` is copied into the job, so it must not refer to locals of a caller that may be gone
  // when the job runs. Both uses here pass a callable without captures.
  auto job = [read](Connection& c) -> SqlResult<T> {
    auto st = prepare(c, kServerColumns);
    if (!st) return Unexp(st.error());
    return read(c, *st);
  };
  auto servers = co_await on_pool(pool, std::move(job));
  if (!servers) co_return Unexpected(query(fmt::format("Failed to fetch servers: {}", servers.error().text())));
  co_return std::move(*servers);
}

}  // namespace

// The query has no ORDER BY, so the order of the servers is not promised. The JSON listing uses
// the same query and leaves out the same rows.
DbTask<std::vector<ServerRecord>> CorvallenSqlStore::get_all_servers() {
  return all_servers<std::vector<ServerRecord>>(pool_, [](Connection&, Statement& st) { return read_servers(st); });
}

// Written row by row as read: the text of a large catalogue is its only copy.
DbTask<std::string> CorvallenSqlStore::get_all_servers_json() { return all_servers<std::string>(pool_, read_servers_json); }

// An unknown client gives an empty list, not an error, because only the association table is
// consulted. The SELECT repeats the column order of kServerColumns, with a prefix, since
// read_servers ends in the same row reader.
DbTask<std::vector<ServerRecord>> CorvallenSqlStore::get_servers_for_client(std::string client_id) {
  auto job = [client_id](Connection& c) -> SqlResult<std::vector<ServerRecord>> {
    auto st = prepare(c,
                      "SELECT\n"
                      "    s.id,\n    s.name,\n    s.transport,\n    s.created_at,\n    s.updated_at,\n"
                      "    s.command,\n    s.env,\n    s.url,\n    s.description,\n    s.discovered,\n"
                      "    s.template_key\n"
                      "FROM servers s\n"
                      "JOIN client_servers cs ON s.id = cs.server_id\n"
                      "WHERE cs.client_id = ?",
                      client_id);
    if (!st) return Unexp(st.error());
    return read_servers(*st);
  };
  auto servers = co_await on_pool(pool_, std::move(job));
  if (!servers)
    co_return Unexpected(
        query(fmt::format("Failed to fetch servers for client {}: {}", client_id, servers.error().text())));
  co_return std::move(*servers);
}

DbTask<ServerRecord> CorvallenSqlStore::get_server(std::string id) {
  using Converted = std::optional<std::expected<ServerRecord, std::string>>;  // none: no row
  // The conversion runs inside the job, which keeps JSON parsing on the SQL thread. Its error is
  // carried as a value, not as an SQL error, so that it can be reported as a conversion failure.
  auto job = [id](Connection& c) -> SqlResult<Converted> {
    auto st = prepare(c, std::string(kServerColumns) + "WHERE id = ?", id);
    if (!st) return Unexp(st.error());
    auto r = first_row<ServerRow>(*st, read_server_row);
    if (!r) return Unexp(r.error());
    if (!*r) return Converted{};
    return Converted(convert_row_to_record(std::move(**r)));
  };
  auto row = co_await on_pool(pool_, std::move(job));
  // The layers are peeled in order: the pool or SQL failure, then the missing row, then the
  // refused conversion. Each check makes the next dereference valid.
  if (!row) co_return Unexpected(query(fmt::format("Failed to fetch server {}: {}", id, row.error().text())));
  if (!*row) co_return Unexpected(GatewayError::db_not_found("Server", id));
  if (!**row) co_return Unexpected(GatewayError::db_conversion(std::move((**row).error())));
  co_return std::move(***row);
}

// Deletes the server and its client associations together or not at all. The job returns a gateway
// result because its steps need different error kinds, so it goes to the pool directly and not
// through on_pool, whose failures are SQL errors.
DbTask<void> CorvallenSqlStore::remove_server(std::string id) {
  auto job = [id](Connection& c) -> Result<void> {
    // IMMEDIATE takes SQLite's write lock at the start, so waiting for another writer happens here
    // and not halfway through the deletes.
    if (auto b = c.execute_script("BEGIN IMMEDIATE"); !b)
      return Unexpected(GatewayError::db_transaction(fmt::format("Failed to start transaction: {}", b.error().text())));
    // Needed on every way out after BEGIN except success, or the connection would go back to the
    // pool with a transaction open. Its own result is ignored so that the caller sees the error
    // that caused it.
    auto rollback = [&] { (void)c.execute_script("ROLLBACK"); };
    // Association rows go first, so no step leaves one pointing at a server that has been deleted.
    if (auto r = execute(c, "DELETE FROM client_servers WHERE server_id = ?", id); !r) {
      rollback();
      return Unexpected(query(
          fmt::format("Failed to delete client-server associations for server {}: {}", id, r.error().text())));
    }
    auto deleted = execute(c, "DELETE FROM servers WHERE id = ?", id);
    if (!deleted) {
      rollback();
      return Unexpected(query(fmt::format("Failed to delete server {}: {}", id, deleted.error().text())));
    }
    // Finding no server also undoes the delete above, so a call with an unknown id changes
    // nothing.
    if (*deleted == 0) {
      rollback();
      return Unexpected(GatewayError::db_not_found("Server", id));
    }
    // SQLite can leave the transaction open when COMMIT fails, for instance when the database is
    // busy, hence the rollback here as well.
    if (auto r = c.execute_script("COMMIT"); !r) {
      rollback();
      return Unexpected(GatewayError::db_transaction(
          fmt::format("Failed to commit transaction for server {}: {}", id, r.error().text())));
    }
    return {};
  };
  auto op = pool_.run(std::move(job));
  auto r = co_await std::move(op);
  // This is the pool's own failure; errors from within the job are in the inner result returned
  // below.
  if (!r)
    co_return Unexpected(
        GatewayError::db_transaction(fmt::format("Failed to start transaction: {}", r.error().text())));
  co_return std::move(*r);
}

// Updates the server when an id is given and otherwise inserts one under a new UUID. Either way
// the id is returned. Serialisation comes first, so a form with bad text is refused before the
// database is used.
DbTask<std::string> CorvallenSqlStore::save_server(std::optional<std::string> id, ServerFormData form) {
  std::optional<std::string> env_text;
  // An empty environment is stored as NULL, the same as none, and so reads back as absent.
  if (form.env && !form.env->empty()) {
    auto t = json_text(to_json(*form.env));
    if (!t) co_return Unexpected(GatewayError::db_conversion(fmt::format("Failed to serialize env: {}", t.error())));
    env_text = std::move(*t);
  }
  auto discovered = json_text(to_json(form.discovered));
  if (!discovered)
    co_return Unexpected(
        GatewayError::db_conversion(fmt::format("Failed to serialize discovered data: {}", discovered.error())));

  // Only the fields of the chosen transport are filled and the rest are bound as NULL. Changing a
  // server from "stdio" to "http" thus clears its command and environment, and any other transport
  // stores none of the three.
  std::optional<std::string> command, env, url;
  if (form.transport == "stdio") {
    command = form.command;
    env = env_text;
  } else if (form.transport == "http") {
    url = form.url;
  }
  // Taken once, so a new server has equal created and updated times.
  const double now = now_whole_ms();

  if (id) {
    // The job copies `form` but moves `discovered` out. That is fine for the insert below, which
    // is never reached from this branch because it returns on each path.
    auto job = [form, command, env, url, now, id = *id, discovered = std::move(*discovered)](Connection& c) {
      // created_at is left out of the SET list, so an update keeps it. The values follow the order
      // of the marks, with the id last for the WHERE clause.
      return execute(c,
                     "UPDATE servers\n"
                     "SET name = ?, transport = ?, command = ?, env = ?, url = ?,\n"
                     "    description = ?, discovered = ?, template_key = ?,\n"
                     "    updated_at = ?\n"
                     "WHERE id = ?",
                     form.name, form.transport, command, env, url, form.description, discovered, form.template_key,
                     now, id);
    };
    auto changed = co_await on_pool(pool_, std::move(job));
    if (!changed) co_return Unexpected(query(fmt::format("Failed to update server {}: {}", *id, changed.error().text())));
    // No row matched, so the id does not exist; an update never creates the server.
    if (*changed == 0) co_return Unexpected(GatewayError::db_not_found("Server", *id));
    co_return *id;
  }

  std::string new_id = cv::util::uuid_v4();
  auto job = [form = std::move(form), command, env, url, now, new_id,
              discovered = std::move(*discovered)](Connection& c) {
    // Eleven columns and eleven values in the same order; `now` is passed twice, for created_at
    // and updated_at.
    return execute(c,
                   "INSERT INTO servers (\n"
                   "    id, name, transport, command, env, url, description,\n"
                   "    discovered, template_key, created_at, updated_at\n"
                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   new_id, form.name, form.transport, command, env, url, form.description, discovered,
                   form.template_key, now, now);
  };
  auto inserted = co_await on_pool(pool_, std::move(job));
  if (!inserted) {
    // A uniqueness failure gets its own error kind, so callers can tell it from a broken query.
    if (inserted.error().is_unique_violation()) co_return Unexpected(GatewayError::db_duplicate("Server", "id", new_id));
    co_return Unexpected(query(fmt::format("Failed to create server {}: {}", new_id, inserted.error().text())));
  }
  co_return new_id;
}

// ------------------------------------------------------------------ clients

DbTask<std::vector<ClientRecord>> CorvallenSqlStore::get_clients() {
  auto job = [](Connection& c) -> SqlResult<std::vector<ClientRecord>> {
    auto st = prepare(c, "SELECT id, name, status, config_path, created_at, updated_at, template_key FROM clients");
    if (!st) return Unexp(st.error());
    // The rows come in no promised order, and one unreadable client fails the list, as collect
    // skips nothing.
    return collect<ClientRecord>(*st, read_client);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to fetch clients: {}", r.error().text())));
  co_return std::move(*r);
}

// A missing client becomes a not-found error below, whereas the list queries answer with an empty
// list.
DbTask<ClientRecord> CorvallenSqlStore::get_client(std::string id) {
  auto job = [id](Connection& c) -> SqlResult<std::optional<ClientRecord>> {
    auto st = prepare(
        c, "SELECT id, name, status, config_path, created_at, updated_at, template_key FROM clients WHERE id = ?", id);
    if (!st) return Unexp(st.error());
    return first_row<ClientRecord>(*st, read_client);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to fetch client {}: {}", id, r.error().text())));
  if (!*r) co_return Unexpected(GatewayError::db_not_found("Client", id));
  co_return std::move(**r);
}

// `os` is compared for equality in SQL, so its spelling must match the stored one; a value with no
// templates gives an empty list.
DbTask<std::vector<ClientTemplateRecord>> CorvallenSqlStore::get_client_templates(std::string os) {
  auto job = [os](Connection& c) -> SqlResult<std::vector<ClientTemplateRecord>> {
    auto st = prepare(c, "SELECT key, name, config_template, os FROM client_templates WHERE os = ?", os);
    if (!st) return Unexp(st.error());
    return collect<ClientTemplateRecord>(*st, read_client_template);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to fetch client templates for OS {}: {}", os, r.error().text())));
  co_return std::move(*r);
}

// One statement, which SQLite commits by itself, so no explicit transaction is needed. The row
// count then decides between success and not found.
DbTask<void> CorvallenSqlStore::remove_client(std::string id) {
  auto job = [id](Connection& c) { return execute(c, "DELETE FROM clients WHERE id = ?", id); };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to remove client {}: {}", id, r.error().text())));
  if (*r == 0) co_return Unexpected(GatewayError::db_not_found("Client", id));
  co_return Result<void>{};
}

DbTask<void> CorvallenSqlStore::update_client(std::string id, std::string name) {
  // The arguments follow the marks in the SQL, the new name before the id; both are texts, so a
  // swap would compile and match the wrong row.
  auto job = [id, name](Connection& c) { return execute(c, "UPDATE clients SET name = ? WHERE id = ?", name, id); };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to update client {}: {}", id, r.error().text())));
  if (*r == 0) co_return Unexpected(GatewayError::db_not_found("Client", id));
  co_return Result<void>{};
}

// The parameter is a reference and the copy is made when the coroutine body first runs, so the
// caller's record must live at least until then. The id and both times are stored as given;
// nothing is generated here, unlike in save_server.
DbTask<void> CorvallenSqlStore::create_client(const ClientRecord& client) {
  ClientRecord rec = client;  // the SQL thread works on its own copy
  auto job = [rec](Connection& c) {
    return execute(c,
                   "INSERT INTO clients (id, name, status, config_path, created_at, updated_at, template_key)\n"
                   "VALUES (?, ?, ?, ?, ?, ?, ?)",
                   rec.id, rec.name, rec.status, rec.config_path, rec.created_at, rec.updated_at, rec.template_key);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) {
    // An id already in use is reported as a duplicate, and the existing row is left unchanged.
    if (r.error().is_unique_violation()) co_return Unexpected(GatewayError::db_duplicate("Client", "id", rec.id));
    co_return Unexpected(query(fmt::format("Failed to create client {}: {}", rec.id, r.error().text())));
  }
  co_return Result<void>{};
}

// The status text is stored without being checked against a list of known values here.
DbTask<void> CorvallenSqlStore::update_client_status(std::string id, std::string status) {
  auto job = [id, status](Connection& c) {
    return execute(c, "UPDATE clients SET status = ? WHERE id = ?", status, id);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to update client {} status: {}", id, r.error().text())));
  if (*r == 0) co_return Unexpected(GatewayError::db_not_found("Client", id));
  co_return Result<void>{};
}

// ------------------------------------------------------------- associations

DbTask<std::vector<std::string>> CorvallenSqlStore::get_client_server_ids(std::string client_id) {
  // An unknown client and a client without servers both give an empty list, and the ids come in no
  // promised order.
  auto job = [client_id](Connection& c) -> SqlResult<std::vector<std::string>> {
    auto st = prepare(c, "SELECT server_id FROM client_servers WHERE client_id = ?", client_id);
    if (!st) return Unexp(st.error());
    return collect<std::string>(*st, [](const Statement& s) { return s.text(0); });
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r)
    co_return Unexpected(query(fmt::format("Failed to fetch server IDs for client {}: {}", client_id, r.error().text())));
  co_return std::move(*r);
}

// Replaces the whole set instead of adding to it. A client with servers a and b that is given b
// and c loses both rows and gets b and c; an empty list leaves it with none.
DbTask<void> CorvallenSqlStore::set_client_server_ids(std::string client_id, std::vector<std::string> server_ids) {
  auto job = [client_id, server_ids = std::move(server_ids)](Connection& c) -> Result<void> {
    // The transaction keeps other connections from seeing the moment between the delete and the
    // inserts, when the client has no servers.
    if (auto b = c.execute_script("BEGIN IMMEDIATE"); !b)
      return Unexpected(GatewayError::db_transaction(fmt::format("Failed to start transaction: {}", b.error().text())));
    auto rollback = [&] { (void)c.execute_script("ROLLBACK"); };
    if (auto r = execute(c, "DELETE FROM client_servers WHERE client_id = ?", client_id); !r) {
      rollback();
      return Unexpected(query(fmt::format("Failed to delete client-server associations for client {}: {}", client_id,
                                          r.error().text())));
    }
    for (const auto& server_id : server_ids) {
      if (auto r = execute(c, "INSERT INTO client_servers (client_id, server_id) VALUES (?, ?)", client_id, server_id);
          !r) {
        // One refused id undoes everything, the delete included, so the client keeps its former
        // set.
        rollback();
        return Unexpected(query(fmt::format("Failed to insert client-server association for client {} server {}: {}",
                                            client_id, server_id, r.error().text())));
      }
    }
    if (auto r = c.execute_script("COMMIT"); !r) {
      rollback();
      return Unexpected(GatewayError::db_transaction(
          fmt::format("Failed to commit transaction for client {}: {}", client_id, r.error().text())));
    }
    return {};
  };
  auto op = pool_.run(std::move(job));
  auto r = co_await std::move(op);
  if (!r)
    co_return Unexpected(
        GatewayError::db_transaction(fmt::format("Failed to start transaction: {}", r.error().text())));
  co_return std::move(*r);
}

// ------------------------------------------------------------------- events

DbTask<std::vector<SystemEvent>> CorvallenSqlStore::get_system_events(std::optional<std::int64_t> limit,
                                                                      std::optional<std::string> before_id) {
  // Without a limit, 50 events are returned. A given limit is passed on unchanged: in SQLite zero
  // returns nothing and a negative number means no limit.
  const std::int64_t bound = limit.value_or(50);
  auto job = [bound, before_id](Connection& c) -> SqlResult<std::vector<SystemEvent>> {
    // Newest first, since the ids are version 7 UUIDs, which begin with a timestamp. `before_id`
    // is exclusive: if the ids are 1 to 5 and the limit is 2, the first page is 5, 4, and passing
    // 4 gives 3, 2.
    std::string sql = std::string("SELECT id, source, event_type, payload\nFROM system_events\n") +
                      (before_id ? "WHERE id < ?\n" : "") + "ORDER BY id DESC\nLIMIT ?";
    // The number of bound values has to match the text built above: the extra mark exists only
    // with `before_id`, and it comes before the limit.
    auto st = before_id ? prepare(c, sql, *before_id, bound) : prepare(c, sql, bound);
    if (!st) return Unexp(st.error());
    return collect<SystemEvent>(*st, read_event);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) {
    auto message = fmt::format("Failed to fetch system events: {}", r.error().text());
    // Logged as well as returned, so the failure is seen even when a caller drops the result.
    cv::log::error("system:db:event", "{}", message);
    co_return Unexpected(query(std::move(message)));
  }
  co_return std::move(*r);
}

DbTask<void> CorvallenSqlStore::add_system_event(EventSource source, std::string event_type,
                                                 std::optional<std::string> payload) {
  auto job = [source, event_type, payload](Connection& c) {
    // The id is taken on the SQL thread right before the insert, so ids of
    // events written one after another stay in the order of writing.
    std::string id = cv::util::uuid_v7();
    // The source is stored in the spelling of to_string, which read_event turns back with
    // event_source_from_string. If the two disagree on a value, every page that contains such an
    // event fails.
    return execute(c,
                   "INSERT INTO system_events (id, source, event_type, payload)\n"
                   "VALUES (?, ?, ?, ?)",
                   id, to_string(source), event_type, payload);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) {
    auto message = fmt::format("Failed to add system event: {}", r.error().text());
    cv::log::error("system:db:event", "{}", message);
    co_return Unexpected(query(std::move(message)));
  }
  co_return Result<void>{};
}

// --------------------------------------------------------- server templates

DbTask<std::vector<ServerTemplateRecord>> CorvallenSqlStore::get_server_templates() {
  auto job = [](Connection& c) -> SqlResult<std::vector<ServerTemplateRecord>> {
    // The column order is the one read_server_template expects. Sorting by name is done in SQL, so
    // the order follows the column's collation.
    auto st = prepare(c,
                      "SELECT\n    key,\n    name,\n    description,\n    transport,\n    command,\n    env,\n"
                      "    url\nFROM server_templates\nORDER BY name");
    if (!st) return Unexp(st.error());
    return collect<ServerTemplateRecord>(*st, read_server_template);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to fetch server templates: {}", r.error().text())));
  co_return std::move(*r);
}

// Selects the same columns in the same order as the list query, because both share one row reader.
DbTask<ServerTemplateRecord> CorvallenSqlStore::get_server_template_by_key(std::string key) {
  auto job = [key](Connection& c) -> SqlResult<std::optional<ServerTemplateRecord>> {
    auto st = prepare(c,
                      "SELECT\n    key,\n    name,\n    description,\n    transport,\n    command,\n    env,\n"
                      "    url\nFROM server_templates\nWHERE key = ?",
                      key);
    if (!st) return Unexp(st.error());
    return first_row<ServerTemplateRecord>(*st, read_server_template);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to fetch server template with key {}: {}", key, r.error().text())));
  if (!*r) co_return Unexpected(GatewayError::db_not_found("Template", key));
  co_return std::move(**r);
}

// -------------------------------------------------------- OAuth credentials

DbTask<std::optional<OAuthCredentialRecord>> CorvallenSqlStore::get_oauth_credentials(std::string key) {
  // `key` is compared with url_hash, so callers pass the hash that save_oauth_credentials computes
  // and not the URL itself. The job only fetches the text; decoding waits until the connection is
  // no longer needed.
  auto job = [key](Connection& c) -> SqlResult<std::optional<std::string>> {
    auto st = prepare(c, "SELECT credentials\nFROM oauth_credentials\nWHERE url_hash = ?", key);
    if (!st) return Unexp(st.error());
    return first_row<std::string>(*st, [](const Statement& s) { return s.text(0); });
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to load OAuth credentials for {}: {}", key, r.error().text())));
  // Having no credentials is a normal answer here, not a not-found error.
  if (!*r) co_return std::optional<OAuthCredentialRecord>{};
  auto rec = read_oauth_credentials(**r);
  // Text that cannot be decoded is an error and not treated as absent, so callers can tell damaged
  // credentials from none.
  if (!rec) co_return Unexpected(query(fmt::format("Stored OAuth credentials for {} are invalid: {}", key, rec.error())));
  co_return std::optional<OAuthCredentialRecord>(std::move(*rec));
}

DbTask<void> CorvallenSqlStore::save_oauth_credentials(std::string url, OAuthCredentialRecord record) {
  // The credential key of the URL: lower-case hex SHA-256 of its bytes, as given.
  std::string key = cv::util::sha256_hex(url);
  auto text = write_oauth_credentials(record);
  if (!text) co_return Unexpected(query(fmt::format("Failed to serialize OAuth credentials: {}", text.error())));
  const double now = now_whole_ms();
  auto job = [key, url, text = std::move(*text), now](Connection& c) {
    // Inserts, or replaces the entry with the same hash. created_at is not in the update list:
    // credentials saved at 1000 and again at 2000 keep 1000 there and get 2000 in updated_at. The
    // credential text is replaced whole, so nothing of the former record, such as a refresh token,
    // is carried over.
    return execute(c,
                   "INSERT INTO oauth_credentials (\n    url_hash,\n    url,\n    credentials,\n    created_at,\n"
                   "    updated_at\n)\nVALUES (?, ?, ?, ?, ?)\nON CONFLICT(url_hash) DO UPDATE SET\n"
                   "    url = excluded.url,\n    credentials = excluded.credentials,\n"
                   "    updated_at = excluded.updated_at",
                   key, url, text, now, now);
  };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to save OAuth credentials for {}: {}", key, r.error().text())));
  co_return Result<void>{};
}

// The row count is not looked at, so deleting a key that has no entry succeeds, in contrast to
// remove_client.
DbTask<void> CorvallenSqlStore::delete_oauth_credentials(std::string key) {
  auto job = [key](Connection& c) { return execute(c, "DELETE FROM oauth_credentials WHERE url_hash = ?", key); };
  auto r = co_await on_pool(pool_, std::move(job));
  if (!r) co_return Unexpected(query(fmt::format("Failed to delete OAuth credentials for {}: {}", key, r.error().text())));
  co_return Result<void>{};
}

}  // namespace cv::db
