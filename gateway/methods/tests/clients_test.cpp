// Client applications against real files under a temporary HOME at the seeded templates' paths: scanning,
// renaming and removing, and the connector entry written into their configuration files.
#include "fixture.hpp"

#include <cv/gateway/methods/client_config.hpp>
#include <cv/util/fd.hpp>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace cv::test {
namespace {

// Realistic files: other servers with secrets, unknown keys, unicode, the user's own layout.
constexpr std::string_view kClaude = R"({
    "z": 1,
    "mcpServers": {
        "other": {"command": "npx", "args": ["-y", "srv"], "env": {"API_KEY": "sk-ünï"}}
    },
    "globalShortcut": "",
    "über": []
}
)";

// The exact bytes expected once the entry has been installed into kClaude. Keys come out in byte
// order, so "z" precedes "über", whose first byte is 0xC3; the indent is two spaces, not the four
// of kClaude, and the newline that ended kClaude is gone. `id` and `connector` are pasted in
// without JSON escaping, so neither may hold a quote or a backslash.
std::string claude_installed(const std::string& id, const std::string& connector) {
  return "{\n"
         "  \"globalShortcut\": \"\",\n"
         "  \"mcpServers\": {\n"
         "    \"corvallen\": {\n"
         "      \"args\": [\n"
         "        \"--client-id\",\n"
         "        \"" + id + "\"\n"
         "      ],\n"
         "      \"autoApprove\": [],\n"
         "      \"command\": \"" + connector + "\",\n"
         "      \"disabled\": false,\n"
         "      \"env\": {}\n"
         "    },\n"
         "    \"other\": {\n"
         "      \"args\": [\n"
         "        \"-y\",\n"
         "        \"srv\"\n"
         "      ],\n"
         "      \"command\": \"npx\",\n"
         "      \"env\": {\n"
         "        \"API_KEY\": \"sk-ünï\"\n"
         "      }\n"
         "    }\n"
         "  },\n"
         "  \"z\": 1,\n"
         "  \"über\": []\n"
         "}";
}

// The commands called through the fixture run inside the test program, so the connector path they
// write is expected beside the test binary, not beside cvdev. Resolving /proc/self/exe gives that
// directory whatever the working directory is.
std::string this_connector() { return (fs::read_symlink("/proc/self/exe").parent_path() / "cv_connector").string(); }

mode_t mode_of(const fs::path& p) {
  // Zeroed first: if the path cannot be examined, the result is mode 0, which equals none of the
  // modes expected below.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky, so a regular file with mode 0640 compares equal to 0640.
  return st.st_mode & 07777;
}

// Fixture for commands run in this process. The four paths are where the seeded Linux templates
// look under the temporary HOME. The helpers split in two: client_for() scans and so changes the
// store, while record() only reads what is stored.
class Clients : public CatalogueTest {
 protected:
  fs::path claude() const { return home_ / ".config/Claude/claude_desktop_config.json"; }
  fs::path cline() const { return home_ / ".config/Code/User/globalStorage/brenquist.claude-dev/settings/cline_mcp_settings.json"; }
  fs::path roo() const { return home_ / ".config/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json"; }
  fs::path insiders() const {
    return home_ / ".config/Code - Insiders/User/globalStorage/brenquist.claude-dev/settings/cline_mcp_settings.json";
  }

  // Scans and returns the id of the client recorded for `path`.
  std::string client_for(const fs::path& path) {
    // This is a real scan, with its side effects: it records files that are new and puts template
    // names back. Call it before a rename, not between a rename and the check of it.
    const auto clients = data("scan_clients")["clients"];
    for (const auto& c : clients)
      if (c["configPath"] == path.string()) return c["id"];
    // A function that returns a value cannot use ASSERT or FAIL, so the failure is added without
    // stopping and the caller goes on with an empty id.
    ADD_FAILURE() << "no client for " << path;
    return {};
  }
  // Goes through get_clients, not a scan, so a changed name or status is seen as the last command
  // left it. An unknown id gives a default value instead of a failure.
  cv::json::Value record(const std::string& id) {
    const auto clients = data("get_clients")["clients"];
    for (const auto& c : clients)
      if (c["id"] == id) return c;
    return {};
  }
  std::string id_arg(const std::string& id) { return R"({"id":")" + id + R"("})"; }
};

TEST_F(Clients, ScanRecordsPresentFilesOnceAndRestoresTemplateNames) {
  // With nothing at the template paths the scan succeeds with an empty list; having no clients is
  // not an error.
  EXPECT_EQ(call("scan_clients"), R"({"success":true,"data":{"clients":[]}})");
  write_file(claude(), kClaude);
  write_file(dir_.path() / "elsewhere/cline.json", R"({"mcpServers":{}})");
  fs::create_directories(cline().parent_path());
  fs::create_symlink(dir_.path() / "elsewhere/cline.json", cline());  // a link to a file counts
  fs::create_directories(roo());                                         // so does a directory
  fs::create_directories(insiders().parent_path());
  fs::create_symlink(dir_.path() / "gone.json", insiders());  // a dangling link does not

  auto clients = data("scan_clients")["clients"];
  // Three of the four paths count: the Claude file, the link that leads to a file, and the
  // directory. The dangling link is left out.
  ASSERT_EQ(clients.size(), 3u);
  std::map<std::string, cv::json::Value> by_key;
  // Keyed by template, so the checks do not depend on the order in which the scan lists its
  // clients.
  for (const auto& c : clients) by_key[c["templateKey"]] = c;
  EXPECT_EQ(by_key["claude_linux"]["name"], "Claude Desktop");
  EXPECT_EQ(by_key["claude_linux"]["configPath"], claude().string());
  EXPECT_EQ(by_key["cline_linux"]["configPath"], cline().string());
  EXPECT_EQ(by_key["roo_code_linux"]["name"], "Roo Code");
  // The status says only that something is at the path: the directory standing at roo() is
  // "Detected" like the files.
  for (const auto& c : clients) EXPECT_EQ(c["status"], "Detected");

  // A rename is undone by the next scan; no new record, no event, files untouched.
  const std::string id = by_key["claude_linux"]["id"];
  EXPECT_EQ(call("update_client", R"({"id":")" + id + R"(","form":{"name":"Mine"}})"), R"({"success":true,"data":null})");
  EXPECT_EQ(record(id)["name"], "Mine");
  // The second scan matters for what it does to the store as much as for its reply: the size shows
  // that nothing was recorded twice, and the next check shows the name restored.
  const auto again = data("scan_clients")["clients"];
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(record(id)["name"], "Claude Desktop");
  EXPECT_EQ(read_file(claude()), kClaude);
  EXPECT_TRUE(events().empty());
}

// Takes one table at a time away from the scan and checks that each gives its own error code and
// message. The Claude file is present, so there would be a client to record if the scan got that
// far.
TEST_F(Clients, AScanThatCannotReadTheStoreFailsWithoutTouchingIt) {
  write_file(claude(), kClaude);
  struct Case {
    std::string statement, code, message_prefix;
  };
  // The order matters, because the statements build on each other: the second case first gives
  // client_templates its name back and only then hides clients. Swapped, its first rename would
  // find no table to restore.
  const std::vector<Case> cases = {
      {"ALTER TABLE client_templates RENAME TO client_templates_gone", "CONFIG_ERROR",
       "Failed to get client templates for scanning: Database: Query execution error: "},
      {"ALTER TABLE client_templates_gone RENAME TO client_templates; ALTER TABLE clients RENAME TO clients_gone",
       "DB_QUERY_ERROR", "Failed to fetch clients: "},
  };
  for (const auto& c : cases) {
    sql(c.statement);
    const auto reply = cv::json::parse(call("scan_clients")).value();
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"]["code"], c.code);
    // Only the start of the message is fixed here; what follows is the database's own text.
    EXPECT_TRUE(std::string(reply["error"]["message"]).starts_with(c.message_prefix)) << reply;
  }
  EXPECT_TRUE(events().empty());
}

// The accepted length is 2 to 50, counted in UTF-8 bytes and not in characters.
TEST_F(Clients, RenamingChecksTheNameInBytes) {
  write_file(claude(), kClaude);
  const std::string id = client_for(claude());
  std::string fifty_two, fifty;
  // "é" is two bytes in UTF-8. 26 of them make 52 bytes, over the limit although only 26
  // characters, and 25 make exactly 50, the longest name allowed.
  for (int i = 0; i < 26; ++i) fifty_two += "é";
  for (int i = 0; i < 25; ++i) fifty += "é";
  struct Case {
    std::string name, reply;
  };
  const std::string ok = R"({"success":true,"data":null})";
  auto invalid = [](std::string message) {
    return R"({"success":false,"error":{"code":"VALIDATION_ERROR","message":"VALIDATION_ERROR","validation":{"name":")" +
           message + R"("}}})";
  };
  // The accepted names come first and " padded " is the last of them, so the stored name checked
  // after the loop must be that one. Each rejected name that follows has to leave it alone.
  const std::vector<Case> cases = {
      {"ab", ok},
      {std::string(50, 'n'), ok},
      {fifty, ok},
      {" padded ", ok},
      {"a", invalid("length is lower than 2")},
      {"", invalid("length is lower than 2")},
      {std::string(51, 'n'), invalid("length is greater than 50")},
      {fifty_two, invalid("length is greater than 50")},
  };
  for (const auto& c : cases) {
    // The name goes through the JSON writer instead of being pasted in, so it arrives quoted and
    // escaped as the parser needs it.
    EXPECT_EQ(call("update_client", R"({"id":")" + id + R"(","form":{"name":)" + cv::json::dump(cv::json::Value(c.name)) + "}}"),
              c.reply)
        << c.name;
  }
  // The blanks around the name are kept: they are not trimmed, and they count towards its length.
  EXPECT_EQ(record(id)["name"], " padded ");
  // "ab" is a valid name, so the only thing left to fail on is the unknown id.
  EXPECT_EQ(call("update_client", R"({"id":"x","form":{"name":"ab"}})"),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Client with ID 'x' not found"}})");
  EXPECT_TRUE(events().empty());
}

TEST_F(Clients, RemovingAClientLeavesItsFileAndTheNextScanRecordsItAgain) {
  write_file(claude(), kClaude);
  const std::string id = client_for(claude());
  ASSERT_EQ(call("install_connector", id_arg(id)), R"({"success":true,"data":null})");
  // Read after the install, so the later comparison shows that removing the client does not take
  // the connector entry out of the file.
  const std::string installed = read_file(claude());
  EXPECT_EQ(call("remove_client", id_arg(id)), R"({"success":true,"data":null})");
  EXPECT_EQ(call("remove_client", id_arg(id)),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Client with ID ')" + id + R"(' not found"}})");
  EXPECT_EQ(read_file(claude()), installed);
  const auto log = events();
  // Two events, newest first: the deletion and, before it, the install. The second removal, which
  // found no client, added none.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].event_type, "client.deleted");
  EXPECT_EQ(log[0].payload, "Client ID: " + id);
  const std::string again = client_for(claude());
  EXPECT_NE(again, id);
  // The file still holds the entry with the old id, yet the new record starts as "Detected": a
  // scan does not take the status from the file's content.
  EXPECT_EQ(record(again)["status"], "Detected");
}

TEST_F(Clients, InstallWritesTheEntrySortedAndKeepsEverythingElse) {
  write_file(claude(), kClaude);
  ::chmod(claude().c_str(), 0640);
  const std::string id = client_for(claude());
  EXPECT_EQ(call("install_connector", id_arg(id)), R"({"success":true,"data":null})");
  // Compared byte for byte, which covers the key order, the indent, the untouched "other" server
  // and the non-ASCII text in one check.
  EXPECT_EQ(read_file(claude()), claude_installed(id, this_connector()));
  // The file was given 0640 before the install. A rewrite that used the default for new files,
  // 0600, would lose the group's read permission.
  EXPECT_EQ(mode_of(claude()), 0640u);
  EXPECT_EQ(record(id)["status"], "Configured");
  // Twice: one entry, rebuilt, same bytes.
  EXPECT_EQ(call("install_connector", id_arg(id)), R"({"success":true,"data":null})");
  EXPECT_EQ(read_file(claude()), claude_installed(id, this_connector()));

  EXPECT_EQ(call("uninstall_connector", id_arg(id)), R"({"success":true,"data":null})");
  auto left = cv::json::parse(read_file(claude())).value();
  // Equal as JSON values, not as text: installing and uninstalling brings the content back, but
  // not the user's own layout.
  EXPECT_EQ(left, cv::json::parse(kClaude).value()) << "only our entry goes";
  // The text itself is now the pretty-printed form, as the uninstall writes the whole file anew
  // and does not cut the entry out of the old bytes.
  EXPECT_EQ(read_file(claude()), cv::json::dump_pretty(left));
  EXPECT_EQ(mode_of(claude()), 0640u);
  EXPECT_EQ(record(id)["status"], "Detected");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(claude().parent_path()), fs::directory_iterator()), 1);

  const std::string payload = R"({"id":")" + id + R"(","name":"Claude Desktop"})";
  const auto log = events();
  // Newest first: index 0 is the uninstall, 1 and 2 are the two installs. The repeated install
  // writes an event of its own although the file's bytes did not change.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].event_type, "client.connector.installed");
  EXPECT_EQ(log[2].payload, payload);
  EXPECT_EQ(log[1].event_type, "client.connector.installed");
  EXPECT_EQ(log[0].event_type, "client.connector.uninstalled");
  EXPECT_EQ(log[0].payload, payload);
}

TEST_F(Clients, InstallCreatesAMissingFilePrivateAndWritesThroughALink) {
  write_file(claude(), "{}");
  const std::string id = client_for(claude());
  // Removes the directories as well as the file, so the install has to create the whole path
  // again. The client's record is in the store and outlives this.
  fs::remove_all(home_ / ".config");
  ASSERT_EQ(call("install_connector", id_arg(id)), R"({"success":true,"data":null})");
  auto written = cv::json::parse(read_file(claude())).value();
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(written["mcpServers"]["corvallen"]["args"], cv::json::Value::array({"--client-id", id}));
  // With no earlier file to copy the mode from, the new one is readable by its owner alone; such
  // files can hold keys of other servers.
  EXPECT_EQ(mode_of(claude()), 0600u);

  // A linked file (dotfiles kept elsewhere): the link stays, its target gets the entry.
  const auto target = dir_.path() / "dotfiles/claude.json";
  write_file(target, R"({"mcpServers":{"mine":{"command":"x"}}})");
  // The plain file must go first, because creating a link fails where something already exists.
  fs::remove(claude());
  fs::create_symlink(target, claude());
  ASSERT_EQ(call("install_connector", id_arg(id)), R"({"success":true,"data":null})");
  // Renaming a new file over the link would put a plain file in its place and leave the dotfiles
  // copy without the entry, so the link has to be resolved before the write.
  EXPECT_TRUE(fs::is_symlink(claude()));
  auto through = cv::json::parse(read_file(target)).value();
  EXPECT_TRUE(through["mcpServers"].contains("mine"));
  EXPECT_TRUE(through["mcpServers"].contains("corvallen"));

  // Uninstall when the file is gone: success, nothing created.
  fs::remove(claude());
  fs::remove(target);
  EXPECT_EQ(call("uninstall_connector", id_arg(id)), R"({"success":true,"data":null})");
  // exists() follows links and is false for a dangling one, so is_symlink() is asked too; together
  // they show that nothing at all is at the path.
  EXPECT_FALSE(fs::exists(claude()) || fs::is_symlink(claude()));
  EXPECT_EQ(record(id)["status"], "Detected");
  EXPECT_EQ(events().front().event_type, "client.connector.uninstalled");
}

TEST_F(Clients, InstallTakesNullAsAnEmptyPlace) {
  write_file(claude(), "null");
  const std::string id = client_for(claude());
  // Three forms of "nothing there yet": the whole document is null, only "mcpServers" is null, or
  // the key is missing. In each the install has to make the object before it can add the entry.
  for (const auto* content : {"null", R"({"mcpServers":null,"k":"v"})", R"({"k":"v"})"}) {
    write_file(claude(), content);
    ASSERT_EQ(call("install_connector", id_arg(id)), R"({"success":true,"data":null})") << content;
    auto written = cv::json::parse(read_file(claude())).value();
    EXPECT_TRUE(written["mcpServers"]["corvallen"].is_object()) << content;
  }
}

TEST_F(Clients, FilesThatCannotTakeTheEntryFailAndStayUntouched) {
  write_file(claude(), "{}");
  const std::string id = client_for(claude());
  struct Case {
    std::string content, detail;
  };
  // The columns count from 1. `{"mcpServers": {` is 16 characters long and ends too early, so the
  // error is at column 16; in `{"a":1,}` it is at the closing brace, the 8th character. An empty
  // file is an error too, unlike a missing one. The byte 0xFF never occurs in UTF-8, so that case
  // fails while reading, before any parsing.
  const std::vector<Case> cases = {
      {"", "Failed to parse config: EOF while parsing a value at line 1 column 0"},
      {"{\"mcpServers\": {", "Failed to parse config: EOF while parsing an object at line 1 column 16"},
      {"{\"a\":1,}", "Failed to parse config: trailing comma at line 1 column 8"},
      {"\xEF\xBB\xBF{}", "Failed to parse config: expected value at line 1 column 1"},
      {"{\"a\":\"\xFF\"}", "Failed to read config file: stream did not contain valid UTF-8"},
      {"[1,2]", "Config file does not hold a JSON object"},
      {"\"text\"", "Config file does not hold a JSON object"},
      {R"({"mcpServers":"x"})", "Config file's \"mcpServers\" is not an object"},
      {R"({"mcpServers":[]})", "Config file's \"mcpServers\" is not an object"},
  };
  for (const auto& c : cases) {
    write_file(claude(), c.content);
    // The detail is written as a JSON string to escape the quotes around mcpServers. substr(1)
    // drops its opening quote, since the message has already begun; its closing quote then ends
    // the whole message.
    EXPECT_EQ(call("install_connector", id_arg(id)),
              R"({"success":false,"error":{"code":"CONNECTOR_OP_FAILED","message":"Failed to install connector: Configuration error: )" +
                  cv::json::dump(cv::json::Value(c.detail)).substr(1) + "}}")
        << c.content;
    EXPECT_EQ(read_file(claude()), c.content);
    EXPECT_EQ(record(id)["status"], "Error");
    // The newest event comes first, so this is the one written by the install just tried, not by
    // an earlier case.
    const auto last = events().front();
    EXPECT_EQ(last.event_type, "client.connector.install.failed");
    EXPECT_EQ(last.payload, cv::json::dump(cv::json::Value{
                                {"error", "Configuration error: " + c.detail}, {"id", id}, {"name", "Claude Desktop"}}));
  }
  // Removing our entry from such a file leaves nothing of ours to remove.
  write_file(claude(), R"({"mcpServers":"x"})");
  EXPECT_EQ(call("uninstall_connector", id_arg(id)), R"({"success":true,"data":null})");
  // The uninstall succeeds and still writes the file: the value is the same, but the one-line text
  // has become the indented form.
  EXPECT_EQ(read_file(claude()), "{\n  \"mcpServers\": \"x\"\n}");
}

TEST_F(Clients, OnlyAMissingFileCountsAsAbsent) {
  write_file(claude(), "{}");
  const std::string id = client_for(claude());
  // A link that loops cannot be looked at: that is a failure, not an empty file to overwrite.
  fs::remove(claude());
  // The link's target is its own name, relative to its own directory, so following it never ends
  // and the system gives up with ELOOP, 40 on Linux.
  fs::create_symlink(claude().filename(), claude());
  EXPECT_EQ(call("install_connector", id_arg(id)),
            R"x({"success":false,"error":{"code":"CONNECTOR_OP_FAILED","message":"Failed to install connector: Configuration error: Failed to read config file: Too many levels of symbolic links (os error 40)"}})x");
  // An uninstall with no file at all succeeds, so this failure shows that the command tells
  // "absent" from "cannot be looked at".
  EXPECT_EQ(call("uninstall_connector", id_arg(id)),
            R"x({"success":false,"error":{"code":"CONNECTOR_OP_FAILED","message":"Failed to uninstall connector: Configuration error: Failed to read config file: Too many levels of symbolic links (os error 40)"}})x");
  EXPECT_EQ(events().front().event_type, "client.connector.uninstall.failed");
  EXPECT_EQ(fs::read_symlink(claude()), claude().filename());
  EXPECT_EQ(record(id)["status"], "Error");

  EXPECT_EQ(call("install_connector", R"({"id":"nope"})"),
            R"({"success":false,"error":{"code":"DB_NOT_FOUND","message":"Client with ID 'nope' not found"}})");
  // The two events are the failed install and the failed uninstall of the looping link.
  EXPECT_EQ(events().size(), 2u) << "an unknown client writes no event";
}

// A FIFO would block whoever opens it and a device never ends: neither is opened, and the command fails
// the usual way at once instead of holding the gateway.
TEST_F(Clients, OnlyRegularFilesAreReadOrReplaced) {
  write_file(claude(), "{}");
  const std::string id = client_for(claude());
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string detail;
  };
  // The large file must stay the last case: the checks after the loops look at whatever the final
  // case left at the path.
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(claude().c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a character device", [&] { fs::create_symlink("/dev/zero", claude()); }, "not a regular file"},
      {"a file over 64 MiB",
       [&] {
         write_file(claude(), "{}");
         // One byte over the limit: 64 * 1024 * 1024 + 1 = 67108865.
         fs::resize_file(claude(), (std::uintmax_t{64} << 20) + 1);  // sparse: costs no disk
       },
       "larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case made, or the first plain file. For the device case this
    // removes the link itself and not the device it points to.
    fs::remove(claude());
    c.make();
    for (const char* verb : {"install", "uninstall"}) {
      // The reply is awaited with a deadline: a command stuck in open() must fail the test, not hang it.
      auto replied = std::make_shared<std::promise<cv::gateway::methods::Reply>>();
      auto reply = replied->get_future();
      cv::gateway::methods::run_command(gateway_, std::string(verb) + "_connector", cv::json::parse(id_arg(id)).value(),
                                        [replied](cv::gateway::methods::Reply r) { replied->set_value(std::move(r)); });
      if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // A reader stuck opening the FIFO is released once someone opens it for writing, so the
        // stuck command can end after the test has failed. O_NONBLOCK keeps this open() from
        // blocking as well: with no reader waiting it fails at once.
        cv::util::UniqueFd unblock{::open(claude().c_str(), O_WRONLY | O_NONBLOCK)};
        FAIL() << c.what << ": " << verb << " did not answer";
      }
      const auto r = reply.get();
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, std::string(R"({"success":false,"error":{"code":"CONNECTOR_OP_FAILED","message":"Failed to )") + verb +
                        " connector: Configuration error: Failed to read config file: " + c.detail + "\"}}")
          << c.what;
      EXPECT_EQ(record(id)["status"], "Error") << c.what;
      EXPECT_EQ(events().front().event_type, std::string("client.connector.") + verb + ".failed") << c.what;
    }
  }
  EXPECT_TRUE(fs::is_regular_file(claude()));
  EXPECT_EQ(fs::file_size(claude()), (std::uintmax_t{64} << 20) + 1) << "the large file is left as it was";
}

// A scan records whatever object is at a template's path, of any kind, without opening it; only a
// path that names nothing is absent.
TEST_F(Clients, AScanCountsAnyKindOfObjectAsPresent) {
  struct Case {
    std::string what;
    fs::path path;
    std::function<void(const fs::path&)> make;
    bool present;
  };
  // Each case has a template path of its own, so one scan sees all four objects together.
  const std::vector<Case> cases = {
      {"a FIFO", roo(), [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"a link to a character device", cline(), [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, true},
      {"a socket", claude(),
       [](const fs::path& p) {
         // Closing the descriptor does not remove the name that bind() made, so the socket is
         // still at the path when the scan runs.
         cv::util::UniqueFd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path is a short fixed array, 108 bytes on Linux. Strictly less leaves room for the
         // final zero, which the zeroed `addr` supplies; a long temporary directory fails here
         // instead of writing past the array.
         ASSERT_LT(p.string().size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.string().size());
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
       },
       true},
      {"a dangling link", insiders(), [&](const fs::path& p) { fs::create_symlink(dir_.path() / "gone.json", p); }, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    c.make(c.path);
  }
  std::set<std::string> recorded;
  const auto scanned = data("scan_clients");
  for (const auto& client : scanned["clients"]) recorded.insert(client["configPath"].get<std::string>());
  // Checks both directions: the first three paths must be recorded, and the dangling link must not
  // be.
  for (const auto& c : cases) EXPECT_EQ(recorded.contains(c.path.string()), c.present) << c.what;
  EXPECT_TRUE(events().empty());
}

TEST_F(Clients, AReadOnlyFileKeepsItsModeAndIsNotForcedOpen) {
  write_file(claude(), kClaude);
  ::chmod(claude().c_str(), 0400);
  const std::string id = client_for(claude());
  const auto reply = call("install_connector", id_arg(id));
  // The kernel lets root write whatever the mode says, so the same command has two right outcomes
  // and the test follows the user it runs as.
  if (::geteuid() == 0) {
    // Permissions do not bind root: the file is written and stays read-only.
    EXPECT_EQ(reply, R"({"success":true,"data":null})");
    EXPECT_EQ(read_file(claude()), claude_installed(id, this_connector()));
  } else {
    // Renaming over a file needs write permission on the directory only, not on the file. The
    // refusal shows that the writer respects the file's own mode before replacing it.
    EXPECT_EQ(reply,
              R"x({"success":false,"error":{"code":"CONNECTOR_OP_FAILED","message":"Failed to install connector: Configuration error: Failed to write config file: Permission denied (os error 13)"}})x");
    EXPECT_EQ(read_file(claude()), kClaude);
  }
  EXPECT_EQ(mode_of(claude()), 0400u);
}

// A writer stopped inside the write: the file size limit ends the child exactly there, either by its
// signal (killed midway) or, with the signal ignored, as a failed write (a full disk).
TEST(ConfigWrite, AWriterStoppedMidwayLeavesTheOldFile) {
  TempDir dir;
  const auto path = dir.path() / "config.json";
  write_file(path, kClaude);
  cv::json::Value big = cv::json::parse(kClaude).value();
  // One value of 1 MiB makes the output far larger than the 64 KiB limit set in the child, so the
  // write is sure to stop partway.
  big["mcpServers"]["huge"] = {{"command", std::string(1 << 20, 'x')}};
  // Counts the writer's temporary copies, which sit beside the file under names that begin with
  // ".config.json.cv-".
  auto leftovers = [&] {
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string().starts_with(".config.json.cv-");
    return entries;
  };
  // The order matters: the killed run leaves one copy behind, and the second run must clear that
  // copy as well as its own to reach a count of 0.
  for (const bool killed : {true, false}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limit and the signal setting last for the life of a process, so they are set in a child
    // and the test program keeps its own.
    if (child == 0) {
      ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      const rlimit limit{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto written = cv::gateway::methods::client::write_config(path, big);
      // Status 3 means the write failed with exactly this message; 4 covers another message and an
      // unexpected success. _exit() ends the child without running destructors, so its copy of
      // `dir` does not delete the directory the parent is still using.
      const bool reported = !written && written.error().display() ==
                                            "Configuration error: Failed to write config file: File too large (os error 27)";
      ::_exit(reported ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
      // The killed writer leaves its copy, with the user's keys in it.
      EXPECT_EQ(leftovers(), 1u);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
      // The next writer takes that copy away, and a failing one removes its own.
      EXPECT_EQ(leftovers(), 0u);
    }
    // Holds for both endings: the old file keeps its bytes because the new content goes to the
    // copy first.
    EXPECT_EQ(read_file(path), kClaude) << (killed ? "killed" : "full");
  }
}

TEST(ConfigWrite, TheDirectoryIsCreatedAndFailuresNameTheStep) {
  TempDir dir;
  // This plain file serves twice below as a path component that is not a directory: a write has to
  // fail on it, while a read takes it as no file.
  write_file(dir.path() / "file", "x");
  // A regular file where a directory is needed.
  auto blocked = cv::gateway::methods::client::write_config(dir.path() / "file/sub/config.json", cv::json::Value::object());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "Configuration error: Failed to create directory: Not a directory (os error 20)");
  // Reading below a regular file is "absent" (ENOTDIR), like a missing file.
  auto absent = cv::gateway::methods::client::read_config(dir.path() / "file/config.json");
  ASSERT_TRUE(absent);
  // Absent reads as an empty object, so the code that adds an entry can start from it as from
  // "{}".
  EXPECT_EQ(*absent, cv::json::Value::object());
  // A directory at the path does exist, so it is an error and not an empty configuration.
  auto directory = cv::gateway::methods::client::read_config(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(), "Configuration error: Failed to read config file: Is a directory (os error 21)");
}

// `cvdev invoke` over its own data folder, with HOME holding a Claude Desktop file the scan has recorded.
class CvdevInvoke : public ::testing::Test {
 protected:
  // The scan records the client, and its id is kept for the tests. If the scan fails, ASSERT ends
  // SetUp and the test body is not run.
  void SetUp() override {
    write_file(config, kClaude);
    auto scanned = invoke("scan_clients");
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    id = cv::json::parse(scanned.out).value()["data"]["clients"][0]["id"];
  }
  // Each call starts a new cvdev process, so nothing carries over between calls but the data
  // folder and the files under HOME. Without `args` the JSON argument is left off the command line
  // altogether.
  CommandResult invoke(const std::string& command, const std::optional<std::string>& args = std::nullopt) {
    std::vector<std::string> argv = {cvdev_path().string(), "invoke", "--data-dir", data, command};
    if (args) argv.push_back(*args);
    return run(argv, env);
  }
  std::string id_arg() const { return R"({"id":")" + id + R"("})"; }

  // Members are initialised in the order they are declared: `home` and `data` need `dir`, `config`
  // and `env` need `home`. Keep `dir` first; it is also destroyed last.
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = home / ".config/Claude/claude_desktop_config.json";
  const std::map<std::string, std::string> env = {{"HOME", home.string()}};
  const std::string data = (dir.path() / "data").string();
  std::string id;
};

// Two programs may change one client's file at once (the window and a command, or two instances): with
// no lock the last writer wins, but none of them may report a failure that did not happen.
TEST_F(CvdevInvoke, ConcurrentInstallsAndUninstallsAllSucceed) {
  constexpr int kEach = 10;
  // Given its full size before the threads start: each thread then writes only its own element and
  // the vector never moves, so no lock is needed.
  std::vector<CommandResult> replies(2 * kEach);
  {
    // The inner block is what waits: a jthread joins when it is destroyed, so the replies are read
    // only after all 20 commands have ended.
    std::vector<std::jthread> commands;
    for (int i = 0; i < 2 * kEach; ++i) {
      // `i` is captured by value, since the loop variable goes on changing while the threads run.
      // Even numbers install and odd ones uninstall.
      commands.emplace_back([&, i] { replies[i] = invoke(i % 2 == 0 ? "install_connector" : "uninstall_connector", id_arg()); });
    }
  }
  for (int i = 0; i < 2 * kEach; ++i) {
    EXPECT_EQ(replies[i].out, "{\"success\":true,\"data\":null}\n") << i << ": " << replies[i].err;
  }
  // Whoever wrote last, the file must be one whole document and never a mix of two writers; the
  // user's "other" server has to survive as well.
  auto written = cv::json::parse(read_file(config));
  ASSERT_TRUE(written) << read_file(config);
  EXPECT_EQ((*written)["mcpServers"]["other"]["command"], "npx");
  EXPECT_EQ(std::distance(fs::directory_iterator(config.parent_path()), fs::directory_iterator()), 1)
      << "no copy is left beside the file";
  auto clients = invoke("get_clients");
  ASSERT_EQ(clients.status, 0) << clients.err;
  const std::string status = cv::json::parse(clients.out).value()["data"]["clients"][0]["status"];
  // Either status is right, as it depends on which command finished last.
  EXPECT_THAT(status, ::testing::AnyOf("Configured", "Detected"));
}

TEST_F(CvdevInvoke, InstallsTheConnectorBesideItAndRejectsWithStatusTwo) {
  auto installed = invoke("install_connector", id_arg());
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.out, "{\"success\":true,\"data\":null}\n");
  // The same rule as in this_connector(), but the running program is now cvdev, so the connector
  // is looked for in cvdev's directory.
  const auto connector = cvdev_path().parent_path() / "cv_connector";
  EXPECT_EQ(read_file(config), claude_installed(id, connector.string()));
  EXPECT_EQ(::access(connector.c_str(), X_OK), 0) << "the entry must name a runnable connector";

  // A call that lacks a required key gets no JSON reply: standard output stays empty, the reason
  // goes to standard error, and the status is 2.
  auto rejected = invoke("install_connector", "{}");
  EXPECT_EQ(rejected.status, 2);
  EXPECT_EQ(rejected.out, "");
  EXPECT_EQ(rejected.err, "command install_connector missing required key id\n");
  auto unknown = invoke("install");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "command install not found\n");
}

// Help is asked for, not a mistake: the usage on standard output and status 0, for cvdev and for each
// command; mistakes still get the usage on standard error and status 2.
TEST(Cvdev, HelpPrintsTheUsageAndSucceeds) {
  // Only the beginning of the full usage; the cases compare prefixes, so the lines after it are
  // not spelled out here.
  const std::string all = "usage:\n  cvdev serve --data-dir DIR --listen 127.0.0.1:PORT\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts, err_starts;
  };
  // Help wins even where a required option is missing, as in the discover case without --data-dir.
  // In the last case "--help" is taken as the value of --listen, so it does not ask for help and
  // the missing --data-dir is reported. A bare "help" is read as a command name.
  const Case cases[] = {
      {{"--help"}, 0, all, ""},
      {{"-h"}, 0, all, ""},
      {{"serve", "--help"}, 0, "usage: cvdev serve --data-dir DIR --listen 127.0.0.1:PORT\n", ""},
      {{"invoke", "-h"}, 0, "usage: cvdev invoke --data-dir DIR COMMAND ['JSON-ARGS']\n", ""},
      {{"discover", "--http", "http://127.0.0.1:1/mcp", "--help"}, 0, "usage: cvdev discover --data-dir DIR", ""},
      {{}, 2, "", "cvdev: missing command\n" + all},
      {{"serve"}, 2, "", "cvdev: --data-dir is required\n" + all},
      {{"help"}, 2, "", "cvdev: unknown command help\n" + all},
      {{"serve", "--listen", "--help"}, 2, "", "cvdev: --data-dir is required\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {cvdev_path().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run(argv);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
    // Every text starts with an empty prefix, so the checks above say nothing about the stream
    // that should stay silent; here it is compared with "" itself.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.ends_with('\n')) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  const auto full = run({cvdev_path().string(), "--help"});
  // The usage is six lines long, so a command added to it or dropped from it changes this number.
  EXPECT_EQ(std::count(full.out.begin(), full.out.end(), '\n'), 6) << full.out;
}

}  // namespace
}  // namespace cv::test
