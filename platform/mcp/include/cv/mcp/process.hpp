#pragma once
// Child processes for stdio servers. The command line runs as `sh -c <command>`, with "sh" looked up in
// the PATH of the child's own environment (the inherited one with the given variables laid over it).
// The child leads a process group of its own and inherits no descriptor beyond 0-2 (stderr is the
// gateway's own), so ending the group ends everything the command started.
#include <cv/async/task.hpp>

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>

namespace cv::mcp {

class ChildProcess {
 public:
  // Starts `sh -c command`. The error is the operating system's text (or why the input cannot be
  // passed to a process, e.g. a NUL byte in a variable).
  static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::string& command, const std::map<std::string, std::string>& env);

  ~ChildProcess();  // terminate_now() if not ended yet
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }  // also the process group id
  // Our ends of the child's stdin (we write) and stdout (we read); taken once.
  int take_stdin();
  int take_stdout();

  // Ends the process group without blocking: SIGTERM now, SIGKILL to the whole group once the leader has
  // gone or after a grace of two seconds, then the leader is reaped, so neither an orphan nor a zombie
  // stays behind. The waiting is done by one reaper thread for the whole process, so it does not depend
  // on any runtime living on; children still waiting at process exit are killed and reaped then.
  // Idempotent.
  void terminate();
  // Kills the group and reaps the leader at once (blocks the caller until the leader is reaped).
  void terminate_now();

  // At the program's end, from outside any event loop: every child's group still running, whether
  // terminate() is ending it or nobody has asked it to end yet, is sent SIGTERM (once) and waited for,
  // at most until `deadline`; then the groups left are killed and every leader is reaped. A child
  // started afterwards is killed and reaped by terminate() itself.
  static void end_pending(std::chrono::steady_clock::time_point deadline);

 private:
  ChildProcess(pid_t pid, int pidfd, int in, int out) : pid_(pid), pidfd_(pidfd), stdin_(in), stdout_(out) {}
  // Hands the new child to the process-wide reaper; false once that has shut down.
  static bool adopt(pid_t pid, int pidfd);
  pid_t pid_;
  int pidfd_;  // ours only while not adopted
  int stdin_;
  int stdout_;
  bool adopted_ = false;
  bool ended_ = false;
};

}  // namespace cv::mcp
