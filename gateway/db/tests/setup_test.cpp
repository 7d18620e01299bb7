// Set-up on real files: a new database, a second start, an upgrade from an
// older file, refused histories and broken environments.
#include "test_util.hpp"

#include <cv/gateway/db/migrations.hpp>
#include <cv/log/log.hpp>

#include <sys/stat.h>

#include <gmock/gmock.h>

using namespace cv::db::testing;
using ::testing::ElementsAreArray;

namespace {

const Rows kObjects = {
    {"index", "idx_client_servers_client_id", "client_servers"},
    {"index", "idx_client_servers_server_id", "client_servers"},
    {"index", "idx_clients_config_path", "clients"},
    {"index", "idx_oauth_credentials_url", "oauth_credentials"},
    {"index", "idx_system_events_event_type", "system_events"},
    {"index", "idx_system_events_source", "system_events"},
    {"table", "_cv_migrations", "_cv_migrations"},
    {"table", "client_servers", "client_servers"},
    {"table", "client_templates", "client_templates"},
    {"table", "clients", "clients"},
    {"table", "oauth_credentials", "oauth_credentials"},
    {"table", "server_templates", "server_templates"},
    {"table", "servers", "servers"},
    {"table", "settings", "settings"},
    {"table", "system_events", "system_events"},
    {"trigger", "tgr_clients_update_updated_at", "clients"},
    {"trigger", "tgr_servers_update_updated_at", "servers"},
};

const char* kObjectsSql =
    "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name";

// Columns (name, type, notnull, default, pk) of every table, as the schema lays them down.
struct TableShape {
  const char* table;
  Rows columns;
};
const char* kNow = "strftime('%s', 'now') * 1000.0";
const TableShape kShapes[] = {
    {"settings", {{"key", "TEXT", "0", "NULL", "1"}, {"value", "TEXT", "1", "NULL", "0"},
                  {"last_modified", "INTEGER", "1", "unixepoch()", "0"}}},
    {"client_templates", {{"key", "TEXT", "1", "NULL", "1"}, {"name", "TEXT", "1", "NULL", "0"},
                          {"config_template", "TEXT", "1", "NULL", "0"}, {"os", "TEXT", "1", "NULL", "0"}}},
    {"server_templates", {{"key", "TEXT", "1", "NULL", "1"}, {"name", "TEXT", "1", "NULL", "0"},
                          {"description", "TEXT", "1", "NULL", "0"}, {"transport", "TEXT", "1", "NULL", "0"},
                          {"command", "TEXT", "0", "NULL", "0"}, {"env", "TEXT", "0", "NULL", "0"},
                          {"url", "TEXT", "0", "NULL", "0"}}},
    {"clients", {{"id", "TEXT", "1", "NULL", "1"}, {"name", "TEXT", "1", "NULL", "0"},
                 {"status", "TEXT", "1", "'Detected'", "0"}, {"config_path", "TEXT", "1", "NULL", "0"},
                 {"created_at", "REAL", "1", kNow, "0"}, {"updated_at", "REAL", "1", kNow, "0"},
                 {"template_key", "TEXT", "0", "NULL", "0"}}},
    {"servers", {{"id", "TEXT", "1", "NULL", "1"}, {"name", "TEXT", "1", "NULL", "0"},
                 {"transport", "TEXT", "1", "NULL", "0"}, {"created_at", "REAL", "1", kNow, "0"},
                 {"updated_at", "REAL", "1", kNow, "0"}, {"command", "TEXT", "0", "NULL", "0"},
                 {"env", "TEXT", "0", "NULL", "0"}, {"url", "TEXT", "0", "NULL", "0"},
                 {"description", "TEXT", "0", "NULL", "0"}, {"discovered", "TEXT", "0", "NULL", "0"},
                 {"template_key", "TEXT", "0", "NULL", "0"}}},
    {"client_servers", {{"client_id", "TEXT", "1", "NULL", "1"}, {"server_id", "TEXT", "1", "NULL", "2"}}},
    {"system_events", {{"id", "TEXT", "1", "NULL", "1"}, {"source", "TEXT", "1", "NULL", "0"},
                       {"event_type", "TEXT", "1", "NULL", "0"}, {"payload", "TEXT", "0", "NULL", "0"}}},
    {"oauth_credentials", {{"url_hash", "TEXT", "1", "NULL", "1"}, {"url", "TEXT", "1", "NULL", "0"},
                           {"credentials", "TEXT", "1", "NULL", "0"}, {"created_at", "REAL", "1", "NULL", "0"},
                           {"updated_at", "REAL", "1", "NULL", "0"}}},
};

// (table, from, referred table, referred column, on delete) of every foreign key.
const Rows kForeignKeys = {
    {"client_servers", "client_id", "clients", "id", "CASCADE"},
    {"client_servers", "server_id", "servers", "id", "CASCADE"},
    {"clients", "template_key", "client_templates", "key", "SET NULL"},
    {"servers", "template_key", "server_templates", "key", "SET NULL"},
};
const char* kForeignKeysSql =
    "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m, "
    "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.\"from\"";

Rows shape(const std::filesystem::path& file, const char* table) {
  return rows(file, std::string("SELECT name, type, \"notnull\", ifnull(dflt_value, 'NULL'), pk FROM pragma_table_info('") +
                        table + "')");
}

void expect_final_schema(const std::filesystem::path& file) {
  EXPECT_EQ(rows(file, kObjectsSql), kObjects);
  for (const auto& s : kShapes) EXPECT_EQ(shape(file, s.table), s.columns) << s.table;
  EXPECT_EQ(rows(file, kForeignKeysSql), kForeignKeys);
}

// Everything a run could change: the schema, every row of every table and the
// schema cookie. (Byte comparison would race with connections that a dropped
// store is still closing on the SQL threads.)
Rows snapshot(const std::filesystem::path& file) {
  Rows out = rows(file, "SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY name");
  out.push_back({scalar(file, "PRAGMA schema_version")});
  for (const auto& t : rows(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    auto r = rows(file, "SELECT * FROM " + t[0] + " ORDER BY rowid");
    out.push_back({t[0]});
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
};

}  // namespace

TEST(Setup, NewDatabaseHoldsExactlyTheSchemaAndSeeds) {
  TempDir dir;
  cv::log::Capture logs;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  auto file = dir.db_file();
  EXPECT_TRUE(logs.contains(cv::log::Level::Info, "system:DBSetup", "Database file created: " + file.string()));
  EXPECT_TRUE(logs.contains(cv::log::Level::Info, "system:DBSetup", "Database setup complete."));

  expect_final_schema(file);
  EXPECT_EQ(scalar(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM settings"), "0");
  for (const char* t : {"clients", "servers", "client_servers", "system_events", "oauth_credentials"})
    EXPECT_EQ(scalar(file, std::string("SELECT count(*) FROM ") + t), "0") << t;

  const Rows client_templates = {
      {"cline_macos", "Cline", "{home}/Library/Application Support/Code/User/globalStorage/brenquist.claude-dev/settings/cline_mcp_settings.json", "macos"},
      {"cline-insiders_macos", "Cline (Insiders)", "{home}/Library/Application Support/Code - Insiders/User/globalStorage/brenquist.claude-dev/settings/cline_mcp_settings.json", "macos"},
      {"claude_macos", "Claude Desktop", "{home}/Library/Application Support/Claude/claude_desktop_config.json", "macos"},
      {"cline_windows", "Cline", R"({home}\\AppData\\Roaming\\Code\\User\\globalStorage\\brenquist.claude-dev\\settings\\cline_mcp_settings.json)", "windows"},
      {"cline-insiders_windows", "Cline (Insiders)", R"({home}\\AppData\\Roaming\\Code - Insiders\\User\\globalStorage\\brenquist.claude-dev\\settings\\cline_mcp_settings.json)", "windows"},
      {"claude_windows", "Claude Desktop", R"({home}\\AppData\\Roaming\\Claude\\claude_desktop_config.json)", "windows"},
      {"cline_linux", "Cline", "{home}/.config/Code/User/globalStorage/brenquist.claude-dev/settings/cline_mcp_settings.json", "linux"},
      {"cline-insiders_linux", "Cline (Insiders)", "{home}/.config/Code - Insiders/User/globalStorage/brenquist.claude-dev/settings/cline_mcp_settings.json", "linux"},
      {"claude_linux", "Claude Desktop", "{home}/.config/Claude/claude_desktop_config.json", "linux"},
      {"roo_code_macos", "Roo Code", "{home}/Library/Application Support/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json", "macos"},
      {"roo_code_windows", "Roo Code", R"({home}\\AppData\\Roaming\\Code\\User\\globalStorage\\rooveterinaryinc.roo-cline\\settings\\mcp_settings.json)", "windows"},
      {"roo_code_linux", "Roo Code", "{home}/.config/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json", "linux"},
  };
  EXPECT_EQ(rows(file, "SELECT key, name, config_template, os FROM client_templates ORDER BY rowid"), client_templates);
  const Rows server_templates = {
      {"stdio-sequential-thinking", "Sequential Thinking", "Example server demonstrating sequential task execution.",
       "stdio", "npx -y @modelcontextprotocol/server-sequential-thinking", "{}", "NULL"},
      {"stdio-slack", "Slack Integration", "Connect to Slack channels and interact with messages.", "stdio",
       "npx -y @modelcontextprotocol/server-slack", R"({"SLACK_BOT_TOKEN":"xoxb-your-bot-token","SLACK_TEAM_ID":"T01234567"})",
       "NULL"},
  };
  EXPECT_EQ(rows(file, "SELECT key, name, description, transport, command, env, ifnull(url, 'NULL') FROM server_templates ORDER BY rowid"),
            server_templates);
  EXPECT_EQ(server_templates[1][5].size(), 69u);

  // Ten bookkeeping rows in version order, each with its script's digest.
  auto book = rows(file, "SELECT version, description, success, hex(checksum), execution_time >= 0 FROM _cv_migrations ORDER BY rowid");
  auto set = cv::db::setup::migrator();
  ASSERT_EQ(book.size(), 10u);
  ASSERT_EQ(set.size(), 10u);
  for (std::size_t i = 0; i < set.size(); ++i) {
    auto hex = cv::sql::to_hex(cv::sql::checksum(set[i].sql));
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(book[i], (std::vector<std::string>{std::to_string(set[i].version), std::string(set[i].description), "1", hex, "1"}));
  }
}

TEST(Setup, FilesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  UmaskGuard open_umask(0);
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(store->add_system_event(cv::EventSource::System, "t", std::nullopt)));  // WAL and SHM exist now
  EXPECT_EQ(mode_of(dir.path() / "database"), 0700u);
  EXPECT_EQ(mode_of(dir.db_file()), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "database" / "gateway.db-wal"), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "database" / "gateway.db-shm"), 0600u);
}

TEST(Setup, FoldersMadeForTheStoreAreOwnerOnly) {
  TempDir dir;
  UmaskGuard open_umask(0);
  const auto data = dir.path() / "data" / "corvallen";  // neither exists yet
  ASSERT_TRUE(open_store(data));
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "database"), 0700u);
  // A folder that was there before is the user's own choice and keeps its mode.
  EXPECT_EQ(mode_of(dir.path()), 0700u);
}

TEST(Setup, DatabaseOthersCouldReplaceIsRefused) {
  struct Case {
    const char* name;
    mode_t folder_mode, file_mode;
    const char* error;  // after the path
  };
  const Case cases[] = {
      {"folder writable by all", 0777, 0600, "can be written by other users (mode 0777); allow only its owner"},
      {"folder writable by group", 0770, 0600, "can be written by other users (mode 0770); allow only its owner"},
      {"file writable by others", 0700, 0602, "can be written by other users (mode 0602); allow only its owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(open_store(dir.path()));
    const auto folder = dir.path() / "database";
    ASSERT_EQ(::chmod(dir.db_file().c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const auto before = snapshot(dir.db_file());
    auto r = run(cv::db::setup::setup_database(dir.path()));
    ASSERT_FALSE(r);
    const auto what = c.folder_mode != 0700 ? "Database folder " + folder.string() : "Database file " + dir.db_file().string();
    EXPECT_EQ(r.error(), what + " " + c.error);
    EXPECT_EQ(snapshot(dir.db_file()), before);
  }
  // Read access for others is the user's choice; only writing is refused.
  TempDir readable;
  ASSERT_TRUE(open_store(readable.path()));
  ASSERT_EQ(::chmod((readable.path() / "database").c_str(), 0755), 0);
  EXPECT_TRUE(open_store(readable.path()));
}

TEST(Setup, DatabaseOfAnotherUserIsRefused) {
  for (const bool whole_folder : {true, false}) {
    TempDir dir;
    ASSERT_TRUE(open_store(dir.path()));
    const auto target = whole_folder ? dir.path() / "database" : dir.db_file();
    if (::chown(target.c_str(), 65534, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give a file away here";
    auto r = run(cv::db::setup::setup_database(dir.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Database ") + (whole_folder ? "folder " : "file ") + target.string() +
                             " belongs to another user (uid 65534)");
  }
}

TEST(Setup, SecondStartChangesNothing) {
  TempDir dir;
  std::string id;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    cv::ServerFormData form;
    form.name = "kept";
    form.transport = "stdio";
    auto saved = run(store->save_server(std::nullopt, form));
    ASSERT_TRUE(saved);
    id = *saved;
  }
  const char* book_sql = "SELECT * FROM _cv_migrations ORDER BY version";
  auto before = rows(dir.db_file(), book_sql);
  cv::log::Capture logs;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(logs.contains(cv::log::Level::Debug, "system:DBSetup", "Database file already exists."));
  EXPECT_EQ(rows(dir.db_file(), book_sql), before);
  auto server = run(store->get_server(id));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->name, "kept");
}

TEST(Setup, UpgradeFromTheOAuthTokensVersionKeepsServersAndAssociations) {
  TempDir dir;
  auto file = dir.db_file();
  std::filesystem::create_directories(file.parent_path());
  {
    // The file as the build that stopped at 20250419125800 left it.
    cv::sql::ConnectOptions o;
    o.path = file;
    o.create = true;
    auto conn = cv::sql::Connection::open(o);
    ASSERT_TRUE(conn);
    auto set = cv::db::setup::migrator();
    std::size_t n = 0;
    while (n < set.size() && set[n].version <= 20250419125800) ++n;
    ASSERT_EQ(n, 5u);
    ASSERT_TRUE(cv::sql::migrate(**conn, set.first(n), cv::db::setup::kMigrationsTable));
    ASSERT_TRUE((*conn)->execute_script(
        "INSERT INTO servers (id, name, transport, url, discovered, template_key, oauth_enabled, created_at, updated_at)"
        " VALUES ('s1', 'remote', 'sse', 'http://127.0.0.1:9/sse', 'null', NULL, 1, 1000.0, 2000.0);"
        "INSERT INTO servers (id, name, transport, command, env, template_key) VALUES"
        " ('s2', 'local', 'stdio', 'run', '{\"A\":\"1\"}', 'stdio-slack');"
        "INSERT INTO clients (id, name, config_path) VALUES ('c1', 'client', '/tmp/c1.json');"
        "INSERT INTO client_servers (client_id, server_id) VALUES ('c1', 's1'), ('c1', 's2');"
        "INSERT INTO system_events (id, timestamp, source, event_type, payload) VALUES ('e1', 1.0, 'System', 'old', NULL);"
        "INSERT INTO oauth_tokens (url_hash, url, access_token, token_type, created_at, updated_at)"
        " VALUES ('h', 'http://127.0.0.1:9/sse', 'old-token', 'bearer', 1.0, 1.0);"));
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  expect_final_schema(file);
  EXPECT_EQ(rows(file,
                 "SELECT id, name, transport, ifnull(command, 'NULL'), ifnull(env, 'NULL'), ifnull(url, 'NULL'),"
                 " ifnull(template_key, 'NULL') FROM servers ORDER BY id"),
            (Rows{{"s1", "remote", "http", "NULL", "NULL", "http://127.0.0.1:9/sse", "NULL"},
                  {"s2", "local", "stdio", "run", R"({"A":"1"})", "NULL", "stdio-slack"}}));
  EXPECT_EQ(rows(file, "SELECT created_at, updated_at FROM servers WHERE id = 's1'"), (Rows{{"1000.0", "2000.0"}}));
  EXPECT_EQ(rows(file, "SELECT client_id, server_id FROM client_servers ORDER BY server_id"),
            (Rows{{"c1", "s1"}, {"c1", "s2"}}));
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM sqlite_master WHERE name = 'oauth_tokens'"), "0");
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM oauth_credentials"), "0");
  EXPECT_EQ(rows(file, "SELECT id, source, event_type FROM system_events"), (Rows{{"e1", "System", "old"}}));
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM _cv_migrations"), "10");
  // The servers' references still work after the rebuilds.
  auto for_client = run(store->get_servers_for_client("c1"));
  ASSERT_TRUE(for_client);
  EXPECT_EQ(for_client->size(), 2u);
  ASSERT_TRUE(run(store->remove_client("c1")));
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM client_servers"), "0");
}

TEST(Setup, RefusedHistoriesLeaveTheFileUnchanged) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* message;
  };
  const Case cases[] = {
      {"newer build", "INSERT INTO _cv_migrations VALUES (20990101000000, 'later', CURRENT_TIMESTAMP, TRUE, x'00', 1)",
       "migration 20990101000000 was previously applied but is missing in the resolved migrations"},
      {"tampered checksum",
       "UPDATE _cv_migrations SET checksum = zeroblob(48) WHERE version = 20250411062900",
       "migration 20250411062900 was previously applied but has been modified"},
      {"partially applied", "UPDATE _cv_migrations SET success = FALSE WHERE version = 20250421000000",
       "migration 20250421000000 is partially applied; fix and remove row from `_cv_migrations` table"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(open_store(dir.path())) << c.name;
    exec(dir.db_file(), c.tamper);
    auto before = snapshot(dir.db_file());
    auto r = run(cv::db::setup::setup_database(dir.path()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    EXPECT_EQ(snapshot(dir.db_file()), before) << c.name;
  }
}

TEST(Setup, BrokenEnvironmentsFailWithTheirCause) {
  {
    TempDir dir;  // "database" is a regular file
    std::ofstream(dir.path() / "database") << "x";
    auto r = run(cv::db::setup::setup_database(dir.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File exists");
  }
  {
    TempDir dir;  // gateway.db is not a database
    std::filesystem::create_directories(dir.path() / "database");
    std::ofstream(dir.db_file()) << std::string(4096, 'x');
    auto r = run(cv::db::setup::setup_database(dir.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file is not a database");
  }
  {
    TempDir dir;  // a base path that is not UTF-8: nothing is created
    auto base = dir.path() / "bad\xff";
    auto r = run(cv::db::setup::setup_database(base));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Database path contains invalid UTF-8 characters.");
    EXPECT_FALSE(std::filesystem::exists(base));
  }
}

// Any edit of a shipped script makes every existing database refuse to start.
TEST(Setup, MigrationScriptsArePinned) {
  const std::pair<std::int64_t, const char*> pinned[] = {
      {20250411062900, "bb7b55ca0e91370591481059a580fcb435b280c10557c8b12c88af652a0a7820f37d1e2036e8ec83d696ad0f18262b46"},
      {20250412080004, "560b090eaa7cb3fe36188985e06d48c026f92bec7b0351fed005144c7f69fe7d29087f4e84c515b4a27436fcad1e165a"},
      {20250416194353, "948c875539e6940d31001c538e316a43b7daa90739b6d1cb87ff25def4da1d1c841d33bd19da7b998f21a64adf4d5973"},
      {20250419124900, "6677ae9975d02455e1f6b1608bf3774db609f6ef9cb8f9de2352514028785c206f16b74d638b970e33a8ecd5f6d853c3"},
      {20250419125800, "eb6bc97aa400e12a48417160ca5d1026cbd6602b2c06188ecfc07fd229bc5b5874e0c76a00adbed31124766340c9179f"},
      {20250420153800, "6ea7c78e8801c4e58beca303af81ed9ed11e6ecd0d112e64d2751e7fa9cca9a35cace5351561b879dfbcd278facb5b35"},
      {20250421000000, "09b478d3138176aee8aab241eb5245aa8b5c1bf39c141e72aea9f8620687d23a2f118e9710dc6ab9f58167ecffa61487"},
      {20250429191800, "de6941fc9a7a1d1957a99eebe428fd730c0cda3ee3a4c55a20aecef4cc27ec4778a962ed0c87041072b34571ab081ae0"},
      {20260901000000, "737a200a76702e764b3f6bbeb618824876ace2fdd5c777a81b8ae3252333184daae4c4d3936cbb7f13d1b1b36bcfe7bf"},
      {20260901010000, "d3acf348af2ea21023942217867173f046a4b57d1fb70a92e6aa4f7021ef61e1a653d38df08ca34b150a176bb380f253"},
  };
  auto set = cv::db::setup::migrator();
  ASSERT_EQ(set.size(), std::size(pinned));
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(set[i].version, pinned[i].first);
    EXPECT_EQ(cv::sql::to_hex(cv::sql::checksum(set[i].sql)), pinned[i].second) << set[i].version;
  }
}
