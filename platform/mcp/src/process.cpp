#include <cv/mcp/process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace cv::mcp {

namespace {

namespace asio = boost::asio;

std::string os_error(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
  int release() { return std::exchange(fd, -1); }
};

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

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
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
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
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
    kill_and_reap(pid);
    return std::unexpected(os_error(err));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd, in_w.release(), out_r.release()));
}

int ChildProcess::take_stdin() { return std::exchange(stdin_, -1); }
int ChildProcess::take_stdout() { return std::exchange(stdout_, -1); }

ChildProcess::~ChildProcess() {
  terminate_now();
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
}

void ChildProcess::terminate_now() {
  if (ended_) return;
  ended_ = true;
  kill_and_reap(pid_);
  ::close(pidfd_);
}

namespace {

// Kills and reaps the group even when the waiting below is destroyed half-way (runtime stopped).
struct Reaper {
  Reaper(pid_t p, int fd) : pid(p), pidfd(fd) {}
  pid_t pid;
  int pidfd;
  bool done = false;
  ~Reaper() {
    if (!done) kill_and_reap(pid);
    ::close(pidfd);
  }
};

asio::awaitable<void> reap(std::shared_ptr<Reaper> r) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto ex = co_await asio::this_coro::executor;
    // Close-on-exec: a process started meanwhile by any other part of the program must not inherit it.
    int fd = ::fcntl(r->pidfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return;
    asio::posix::stream_descriptor exit_fd(ex);
    boost::system::error_code assigned;
    exit_fd.assign(fd, assigned);
    if (assigned) {
      ::close(fd);
      co_return;
    }
    asio::steady_timer grace(ex, std::chrono::seconds(2));
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto exited = exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto waited = grace.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(exited) || std::move(waited);
    co_await std::move(either);
    // The leader is not reaped yet, so its pid (the group id) cannot have been reused.
    ::kill(-r->pid, SIGKILL);
    auto gone = exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    co_await std::move(gone);
    while (::waitpid(r->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    r->done = true;
  } catch (...) {
    // Reaper's destructor finishes the job.
  }
}

}  // namespace

void ChildProcess::terminate(async::Executor executor) {
  if (ended_) return;
  ended_ = true;
  if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  ::kill(-pid_, SIGTERM);
  auto r = std::make_shared<Reaper>(pid_, pidfd_);
  if (!executor) return;  // `r` kills and reaps the group at once
  // On a strand: the race above cancels the losing wait, and cancellation signals are not thread-safe.
  asio::co_spawn(asio::make_strand(executor), reap(std::move(r)), asio::detached);
}

}  // namespace cv::mcp
