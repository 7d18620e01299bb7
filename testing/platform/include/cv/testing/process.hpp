#pragma once
// Real child processes for the tests: a program run to completion, or one kept running with its standard
// error collected, and checks on processes the code under test starts.
#include <cv/util/temp_dir.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv::test {

using TempDir = cv::util::TempDir;

// The source tree, for scripts the tests start (node fixtures, hosts).
std::filesystem::path source_dir();

struct CommandResult {
  int status = -1;  // exit code, or -1 when killed
  std::string out;
  std::string err;
};

// Runs a program to completion (no shell), with extra environment variables and optional input.
CommandResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  const std::string& input = {}, std::chrono::seconds limit = std::chrono::seconds(120));

// A child process with its standard error collected in the background.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();  // SIGKILL and reap if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard error holds `text`; returns the whole standard error so far, or nothing once the
  // stream ends or the limit passes without it.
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
  std::condition_variable changed_;
  std::string err_;
  bool err_ended_ = false;
  bool exited_ = false;
  int code_ = 0;
};

// Whether any process's command line contains `marker`.
bool process_with_marker_exists(const std::string& marker);
// Waits until no process's command line contains `marker`.
bool wait_no_process_with_marker(const std::string& marker, std::chrono::seconds limit);

// The process is gone or a zombie that is not ours to reap (its parent has gone too).
bool process_gone(pid_t pid);
// Waits for the exit of any process (pidfd), then for it to be reaped if it is our child.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

// What a library may leave open without close-on-exec: a listening loopback socket and a file in `dir`.
// A child meant to inherit nothing must see neither.
struct InheritableDescriptors {
  explicit InheritableDescriptors(const std::filesystem::path& dir);
  ~InheritableDescriptors();
  InheritableDescriptors(const InheritableDescriptors&) = delete;
  InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;
  int socket = -1;
  int file = -1;
};

}  // namespace cv::test
