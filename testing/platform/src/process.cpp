/*
 * Starts real programs for tests and observes how they end. One path runs a command to completion,
 * feeding its input and collecting both output streams; the other keeps a child alive while a
 * reader thread gathers its standard error under a mutex and wakes waiters. Both share the same
 * spawning step and the same encoding of exit statuses. The rest watches processes that need not
 * be our children, through pidfds and /proc, and opens descriptors that an exec would pass on.
 */
#include <cv/testing/process.hpp>
#include <cv/testing/wait.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace cv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path source_dir() { return fs::path(CV_SOURCE_DIR); }

namespace {

// Starts from the current environment and lets `extra` win; the map keeps one entry per name, so
// an override replaces the inherited value instead of appearing beside it.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) all[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// A negative descriptor leaves that stream as inherited. posix_spawnp searches PATH and returns
// its error code directly rather than through errno.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in_fd, int out_fd,
            int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  // File actions run in order, so this must follow the dup2 calls, whose sources are usually above
  // 2. The child starts with descriptors 0 to 2 only, whatever the test process left inheritable.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto envs = merged_env(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Folds both endings into one number: exit code 3 gives 3, death by SIGKILL gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Waits for any process to end, ours or not; false when the limit passes first.
bool wait_exit_signal(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the process ends. Unlike waitpid this works for processes that
  // are not our children, and it reaps nothing, so the status stays available. ESRCH means the
  // process has already gone, which counts as ended.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  return r > 0;
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& input, std::chrono::seconds limit) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // The parent's copies of the child's ends are closed right after this; while it held a write end
  // itself, the output pipes would never report end of file.
  const pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input goes out on its own thread because the child may fill its output pipe before it has read
  // everything; writing and reading in turn on one thread could then block both sides forever.
  // Closing the descriptor gives the child its end of input.
  std::thread writer([fd = in[1], input] {
    std::size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  CommandResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole exchange, not each read. A child still running here is killed
    // and reported as -9, with the output read so far.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the other stream can be drained
        // alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = decode_status(status);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = spawn(argv, env, devnull, devnull, err[1]);
  ::close(devnull);
  ::close(err[1]);
  err_fd_ = err[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      // Taken only after the blocking read returns, so callers can look at the text while the
      // child is silent.
      std::lock_guard lk(mutex_);
      if (n <= 0) {
        err_ended_ = true;
        changed_.notify_all();
        break;
      }
      err_.append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  });
}

Child::~Child() {
  // Once wait() has reaped the child its pid may belong to another process, so neither signal nor
  // waitpid may use it again.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  ::close(err_fd_);
}

std::string Child::stderr_text() {
  std::lock_guard lk(mutex_);
  return err_;
}

std::optional<std::string> Child::wait_for_stderr(const std::string& text, std::chrono::seconds limit) {
  std::unique_lock lk(mutex_);
  // The stream ends when the child and whatever it started have exited or closed it.
  const bool found = changed_.wait_for(lk, limit, [&] { return err_.find(text) != std::string::npos || err_ended_; });
  if (found && err_.find(text) != std::string::npos) return err_;
  return std::nullopt;
}

// Waits without reaping first, so a timeout leaves the child untouched and the call can be
// repeated. After success the code is cached and later calls return it at once.
std::optional<int> Child::wait(std::chrono::seconds limit) {
  if (exited_) return code_;
  if (!wait_exit_signal(pid_, limit)) return std::nullopt;
  int status;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  exited_ = true;
  code_ = decode_status(status);
  // The reader stops at the end of the stream, so from here the collected text is complete.
  // Descendants that still hold standard error delay this join.
  if (reader_.joinable()) reader_.join();
  return code_;
}

int Child::stop(int sig, std::chrono::seconds limit) {
  if (!exited_) ::kill(pid_, sig);
  if (auto code = wait(limit)) return *code;
  ::kill(pid_, SIGKILL);
  // -1000 lies outside what decode_status can return, so it cannot be mistaken for an exit code or
  // a signal. A child that ignored `sig` normally yields -9 here.
  return wait(5s).value_or(-1000);
}

bool process_with_marker_exists(const std::string& marker) {
  for (auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // The test's own command line may contain the marker.
    if (std::stoi(name) == ::getpid()) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A zombie keeps no command line, so a match is a live process.
    if (cmd.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool wait_no_process_with_marker(const std::string& marker, std::chrono::seconds limit) {
  return wait_until([&] { return !process_with_marker_exists(marker); }, limit);
}

namespace {
char process_state(pid_t pid, pid_t* ppid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // The line reads "pid (name) state ppid ...", and the name may itself hold spaces and
  // parentheses, so the last ')' is the anchor. In "42 (a) b) S 7" it is at 8, the state at 10 and
  // the parent's pid at 12.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return 0;
  char state = line[close + 2];
  if (ppid) *ppid = std::stoi(line.substr(close + 4));
  return state;
}
}  // namespace

bool process_gone(pid_t pid) {
  pid_t ppid = 0;
  char s = process_state(pid, &ppid);
  if (s == 0) return true;
  // A zombie under another parent has finished and is not ours to reap. Our own zombie does not
  // count as gone, which lets tests detect a child that was never reaped.
  return (s == 'Z' || s == 'X') && ppid != ::getpid();
}

bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  if (!wait_exit_signal(pid, limit)) return false;
  // Ended; our own child stays a zombie until the code under test reaps it.
  return wait_until([pid] { return process_gone(pid); }, limit);
}

InheritableDescriptors::InheritableDescriptors(const std::filesystem::path& dir) {
  // Neither descriptor is opened close-on-exec, so both pass through an exec unless the spawning
  // code closes them. The port stays 0, so the kernel picks a free one.
  socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(socket, 1) != 0)
    throw std::runtime_error(std::string("cannot open a listening socket: ") + std::strerror(errno));
  file = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  if (file < 0) throw std::runtime_error(std::string("cannot open a file: ") + std::strerror(errno));
}

InheritableDescriptors::~InheritableDescriptors() {
  if (socket >= 0) ::close(socket);
  if (file >= 0) ::close(file);
}

}  // namespace cv::test
