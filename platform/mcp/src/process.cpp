#include <cv/mcp/process.hpp>
#include <cv/util/fd.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace cv::mcp {

namespace {

namespace asio = boost::asio;

std::string os_error(int err) { return std::strerror(err); }

using Fd = cv::util::UniqueFd;

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The first executable "sh" along `path`; an empty element means the working directory.
std::expected<std::string, int> find_sh(const std::string& path) {
  std::size_t start = 0;
  for (;;) {
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/sh";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::unexpected(ENOENT);
}

std::string default_path() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  std::string p(n, '\0');
  if (n > 0) ::confstr(_CS_PATH, p.data(), n);
  if (!p.empty() && p.back() == '\0') p.pop_back();
  return p;
}

void ignore_sigpipe() {
  static std::once_flag once;
  // Writing to a server that has gone must be an error value, not the end of the gateway.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Kills the whole group, then reaps the leader and closes its pidfd (-1: none). The leader is not reaped
// before the kill, so its pid (the group id) cannot have been reused meanwhile.
void end_group(pid_t pid, int pidfd) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(
    const std::string& command, const std::map<std::string, std::string>& env) {
  ignore_sigpipe();
  if (has_nul(command)) return std::unexpected("the command contains a NUL byte");
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (k.empty() || k.find('=') != std::string::npos || has_nul(k))
      return std::unexpected("invalid environment variable name \"" + k + "\"");
    if (has_nul(v)) return std::unexpected("the value of environment variable " + k + " contains a NUL byte");
    merged[k] = v;
  }
  auto path_it = merged.find("PATH");
  auto sh = find_sh(path_it != merged.end() ? path_it->second : default_path());
  if (!sh) return std::unexpected(os_error(sh.error()));

  std::vector<std::string> env_strings;
  env_strings.reserve(merged.size());
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = "sh", arg1 = "-c", arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  // Nothing of the gateway's (sockets above all) may live on in a server.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // the gateway ignores it; a server must not inherit that
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, sh->c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    end_group(pid, -1);
    return std::unexpected(os_error(err));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, pidfd, in_w.release(), out_r.release()));
  child->adopted_ = adopt(pid, pidfd);
  if (child->adopted_) child->pidfd_ = -1;
  return child;
}

int ChildProcess::take_stdin() { return std::exchange(stdin_, -1); }
int ChildProcess::take_stdout() { return std::exchange(stdout_, -1); }

ChildProcess::~ChildProcess() {
  terminate_now();
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
}

namespace {

// Every child's group is known here from its start until its leader is reaped, so that none can be
// missed at the program's end. Children being ended wait here too, not on a caller's runtime: a runtime
// may be stopped or destroyed (and its pending work unwound) while a child is still in its grace period,
// and the child must be killed and reaped all the same. One thread for the whole process waits on the
// pidfds of the children being ended with poll(); it never blocks on waitpid for a live child. Whoever
// takes a child's entry out under the lock (that thread, its owner ending it at once, or the shut-down)
// is the one that reaps it.
class Reaper {
 public:
  static constexpr auto kGrace = std::chrono::seconds(2);

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~Reaper() { shut_down(); }

  // Takes the pidfd of a child just started, until its owner ends it. False once shut down: the owner
  // then keeps the pidfd and ends the child itself.
  bool adopt(pid_t pid, int pidfd) {
    std::lock_guard lk(lock_);
    if (stopping_ || !thread_.joinable()) return false;
    live_.emplace(pid, pidfd);
    ++pending_;
    return true;
  }

  // Sends the group SIGTERM, kills it after the grace and reaps the leader. Nothing when the child is
  // being ended already.
  void end(pid_t pid) {
    {
      std::lock_guard lk(lock_);
      auto it = live_.find(pid);
      if (it == live_.end()) return;
      ::kill(-pid, SIGTERM);
      incoming_.push_back(Entry{pid, it->second, std::chrono::steady_clock::now() + kGrace, false});
      live_.erase(it);
    }
    poke();
  }

  // The owner ends the child itself: its pidfd, or nothing when the reaper is ending it already.
  std::optional<int> take(pid_t pid) {
    std::lock_guard lk(lock_);
    auto it = live_.find(pid);
    if (it == live_.end()) return std::nullopt;
    int pidfd = it->second;
    live_.erase(it);
    --pending_;
    if (pending_ == 0) idle_.notify_all();
    return pidfd;
  }

  // Sends SIGTERM to every group that nobody is ending yet and waits until no child is left, at most
  // until `deadline`; then shuts down.
  void drain(std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock lk(lock_);
      for (auto& [pid, pidfd] : live_) {
        ::kill(-pid, SIGTERM);
        incoming_.push_back(Entry{pid, pidfd, deadline, false});
      }
      live_.clear();
      lk.unlock();
      poke();
      lk.lock();
      idle_.wait_until(lk, deadline, [this] { return pending_ == 0; });
    }
    shut_down();
  }

  // Ends the thread, then kills and reaps at once every child still known. Later children are ended by
  // their owners.
  void shut_down() {
    std::call_once(closing_, [this] {
      std::vector<Entry> left;
      {
        std::lock_guard lk(lock_);
        stopping_ = true;
        for (auto& [pid, pidfd] : live_) left.push_back(Entry{pid, pidfd, {}, false});
        live_.clear();
      }
      poke();
      if (thread_.joinable()) thread_.join();
      // The thread has gone: what it held and what was on its way to it is this thread's now.
      for (auto& e : incoming_) left.push_back(e);
      for (auto& e : active_) left.push_back(e);
      incoming_.clear();
      active_.clear();
      for (auto& e : left) end_group(e.pid, e.pidfd);
      if (wake_ >= 0) ::close(wake_);
      closed().store(true);
    });
  }

  // Set once the process-wide reaper is gone (static destruction): callers then end children themselves.
  static std::atomic<bool>& closed() {
    static std::atomic<bool> flag{false};
    return flag;
  }

 private:
  struct Entry {
    pid_t pid;
    int pidfd;
    std::chrono::steady_clock::time_point deadline;
    bool killed;
  };

  void poke() {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lk(lock_);
        if (stopping_) return;
        for (auto& e : incoming_) active_.push_back(e);
        incoming_.clear();
      }
      auto now = std::chrono::steady_clock::now();
      int timeout = -1;
      for (auto& e : active_) {
        if (e.killed) continue;
        if (e.deadline <= now) {
          ::kill(-e.pid, SIGKILL);
          e.killed = true;
          continue;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(e.deadline - now).count();
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      fds.clear();
      fds.push_back(pollfd{wake_, POLLIN, 0});
      for (auto& e : active_) fds.push_back(pollfd{e.pidfd, POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) return;  // the shut-down ends what is left
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto got = ::read(wake_, &n, sizeof n);
      }
      std::vector<Entry> still;
      for (std::size_t i = 0; i < active_.size(); ++i) {
        // A pidfd becomes readable once the process has exited, so the reaping does not block.
        if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) end_group(active_[i].pid, active_[i].pidfd);
        else still.push_back(active_[i]);
      }
      if (still.size() < active_.size()) {
        std::lock_guard lk(lock_);
        pending_ -= active_.size() - still.size();
        if (pending_ == 0) idle_.notify_all();
      }
      active_ = std::move(still);
    }
  }

  int wake_;
  std::mutex lock_;
  bool stopping_ = false;
  std::size_t pending_ = 0;       // under lock_: adopted and not yet reaped
  std::condition_variable idle_;  // pending_ has come to 0
  std::once_flag closing_;
  std::map<pid_t, int> live_;     // under lock_: pid to pidfd of the children nobody is ending yet
  std::vector<Entry> incoming_;   // under lock_: being ended, on their way to the thread
  std::vector<Entry> active_;     // the thread's own until it has been joined
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

bool ChildProcess::adopt(pid_t pid, int pidfd) { return !Reaper::closed().load() && reaper().adopt(pid, pidfd); }

void ChildProcess::terminate() {
  if (ended_) return;
  ended_ = true;
  if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  // Not adopted: the reaper had gone before the child started. Adopted and the reaper gone since: it
  // has ended the child.
  if (!adopted_) return end_group(pid_, std::exchange(pidfd_, -1));
  if (!Reaper::closed().load()) reaper().end(pid_);
}

void ChildProcess::terminate_now() {
  if (ended_) return;
  ended_ = true;
  if (!adopted_) return end_group(pid_, std::exchange(pidfd_, -1));
  if (Reaper::closed().load()) return;
  if (auto pidfd = reaper().take(pid_)) end_group(pid_, *pidfd);
}

void ChildProcess::end_pending(std::chrono::steady_clock::time_point deadline) { reaper().drain(deadline); }

}  // namespace cv::mcp
