#pragma once
// Real processes and sockets for the gateway's tests: the gateway under `cvdev serve` on a free
// loopback port, commands such as curl, and a raw WebSocket client that can send any frame.
#include <cv/util/temp_dir.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv::test {

std::filesystem::path cvdev_path();
std::filesystem::path connector_path();
std::filesystem::path source_dir();

using TempDir = cv::util::TempDir;

struct CommandResult {
  int status = -1;  // exit code, or -1 when killed
  std::string out;
  std::string err;
};

// Runs a program to completion (no shell), with extra environment variables and optional input.
CommandResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  const std::string& input = {}, std::chrono::seconds limit = std::chrono::seconds(120));

// `cvdev add-server` for the stdio fixture server with the given scenario (FIXTURE_SCENARIO), and
// `cvdev add-client` allowed the given servers: each returns the new record's id and throws when cvdev fails.
std::string add_fixture_server(const std::filesystem::path& data_dir, const std::string& name, const std::string& scenario);
std::string add_client(const std::filesystem::path& data_dir, const std::string& name,
                       const std::vector<std::string>& servers = {});

// A child process with its standard error collected in the background.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();  // SIGKILL and reap if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard error holds `text`; returns the whole standard error so far, or nothing.
  std::optional<std::string> wait_for_stderr(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  std::string stderr_text();
  // Sends `sig` and waits for the exit; the exit code, or -signal when killed by one.
  int stop(int sig, std::chrono::seconds limit = std::chrono::seconds(30));
  // Waits for the exit without a signal.
  std::optional<int> wait(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string err_;
  bool exited_ = false;
  int code_ = 0;
};

// `cvdev serve` on 127.0.0.1 with a free port and a fresh data directory (or the given one).
class Gateway {
 public:
  explicit Gateway(std::optional<std::filesystem::path> data_dir = std::nullopt,
                   std::map<std::string, std::string> env = {});
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + addr() + path; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  Child& process() { return *child_; }

 private:
  std::optional<TempDir> own_dir_;
  std::filesystem::path data_dir_;
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
};

// A WebSocket client that speaks frames directly, so tests can send what a well-behaved client would not.
class RawWs {
 public:
  struct Frame {
    int opcode = -1;  // -1: the connection ended; -2: nothing within the time limit
    std::string payload;
  };

  // Connects and upgrades "/ws?<query>"; extra header lines (e.g. "Origin: x") go into the request.
  explicit RawWs(std::uint16_t port, const std::string& query = "client_id=test",
                 const std::vector<std::string>& extra_headers = {});
  ~RawWs();
  int status() const { return status_; }  // the HTTP status of the upgrade answer
  int fd() const { return fd_; }

  void send_frame(int opcode, const std::string& payload, bool fin = true);
  void send_text(const std::string& payload) { send_frame(0x1, payload); }
  // The next frame (pings are not answered here), or -1 / -2.
  Frame read_frame(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  // The next text frame, skipping none.
  std::string read_text(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  void close_socket();

 private:
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int status_ = 0;
  std::string buf_;
};

// Raw HTTP/1.1 exchange on a fresh connection: the whole answer (status line, headers, body).
std::string http_exchange(std::uint16_t port, const std::string& request);

// Whether any process's command line contains `marker`.
bool process_with_marker_exists(const std::string& marker);
// Waits until no process's command line contains `marker`.
bool wait_no_process_with_marker(const std::string& marker, std::chrono::seconds limit);

}  // namespace cv::test
