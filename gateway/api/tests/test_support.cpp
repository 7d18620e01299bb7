/*
 * Starts real processes for the tests and talks to them over raw sockets, so that the gateway is
 * checked from outside. A single spawn helper launches both the run-to-completion commands and the
 * long-lived children, whose stderr is gathered by a background thread under a mutex. The gateway
 * wrapper starts on port 0 and learns its real port from that stderr text, which the HTTP and
 * WebSocket clients then connect to. Servers and clients are registered by running cvdev on a data
 * directory, and the new id is the first line it prints. The WebSocket client keeps unread bytes
 * in one buffer, from which the handshake and later frames are cut.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace cv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path cvdev_path() { return fs::path(CV_BINARY_DIR) / "tools" / "cvdev" / "cvdev"; }
fs::path connector_path() { return fs::path(CV_BINARY_DIR) / "bin" / "cv_connector"; }
fs::path source_dir() { return fs::path(CV_SOURCE_DIR); }

namespace {

// Overlays the extra variables on the inherited environment, with the extra value winning for a
// name in both. Splitting at the first '=' keeps later ones in the value: A=b=c becomes name A,
// value b=c.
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

// A negative descriptor leaves that stream inherited from the parent. The caller keeps ownership
// of the descriptors it passes and must close its copies.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in_fd, int out_fd,
            int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  // This has to follow the dup2 actions, because it closes the originals they copy from. After it
  // the child holds just 0, 1 and 2, so no stray pipe end can hold back an end of file.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  // The pointers refer into argv, and those below into envs, so both must stay alive and unchanged
  // until posix_spawnp returns.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto envs = merged_env(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The p variant searches PATH, which lets callers pass a bare name such as curl. The error comes
  // back as the return value, not through errno.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Folds both endings into one int: exit code 3 stays 3, while death by SIGKILL becomes -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& input, std::chrono::seconds limit) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // The child's ends are closed right after the spawn; if the parent kept out[1] or err[1] open,
  // the reads below would not see end of file.
  const pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input is written from its own thread because a child may fill its output pipes before it has
  // read its input; a single thread doing both could deadlock. Closing the descriptor gives the
  // child end of input, at once when input is empty.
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
  // Counts the streams that have not reached end of file; the loop ends when both have, or at the
  // deadline.
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup must also lead to a read, since the zero-byte read is what marks the stream
      // finished. Finished streams have fd -1, which poll ignores.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Streams are still open here if the loop was left early, by the deadline or a poll error.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed at the deadline normally shows up as -9, which no ordinary exit code can equal.
  r.status = decode_status(status);
  return r;
}

// Stdin and stdout go to /dev/null, so stderr is the one channel to watch. The thread drains it
// continuously, which keeps a chatty child from blocking on a full pipe; err_fd_ is set before the
// thread starts because the thread reads it.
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
      if (n <= 0) break;
      std::lock_guard lk(mutex_);
      err_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

// The order matters: killing the child lets its end of the pipe close, that ends the reader's
// loop, and only after the join may err_fd_ be closed. An already reaped pid is left alone, as the
// system may have reused it.
Child::~Child() {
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

// Returns the whole stderr text so far, not just the match, so a caller can parse what follows.
// The result is nullopt at the time limit, or sooner if the child exits without printing the text.
std::optional<std::string> Child::wait_for_stderr(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(mutex_);
      if (err_.find(text) != std::string::npos) return err_;
    }
    int status;
    // A child can be reaped once, so exited_ guards the call and code_ keeps the result for wait
    // and stop.
    if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = decode_status(status);
    }
    if (exited_) {
      // The join happens before the lock is taken, because the reader needs mutex_ to append and
      // would otherwise deadlock. The second search catches text that arrived after the check
      // above but before the exit.
      if (reader_.joinable()) reader_.join();
      std::lock_guard lk(mutex_);
      if (err_.find(text) != std::string::npos) return err_;
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Polls every 5 ms and returns nullopt if the child is still running at the limit. On exit it
// joins the reader first, so stderr_text is complete once a code is returned.
std::optional<int> Child::wait(std::chrono::seconds limit) {
  if (exited_) return code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = decode_status(status);
      if (reader_.joinable()) reader_.join();
      return code_;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Escalates to SIGKILL when the child outlasts the limit, so a result of -9 after a SIGTERM means
// it did not stop in time. -1000 lies outside both exit codes and negated signals and means that
// even the kill was not seen to work.
int Child::stop(int sig, std::chrono::seconds limit) {
  if (!exited_) ::kill(pid_, sig);
  if (auto code = wait(limit)) return *code;
  ::kill(pid_, SIGKILL);
  return wait(5s).value_or(-1000);
}

// Without a data directory it creates a temporary one and keeps it in own_dir_. The constructor
// returns once the child reports that it is listening, so callers can connect straight away.
Gateway::Gateway(std::optional<fs::path> data_dir, std::map<std::string, std::string> env) {
  if (data_dir) {
    data_dir_ = *data_dir;
  } else {
    own_dir_.emplace();
    data_dir_ = own_dir_->path();
  }
  child_ = std::make_unique<Child>(
      std::vector<std::string>{cvdev_path().string(), "serve", "--data-dir", data_dir_.string(), "--listen", "127.0.0.1:0"},
      env);
  const std::string marker = "cvdev: listening on 127.0.0.1:";
  auto err = child_->wait_for_stderr(marker);
  if (!err) throw std::runtime_error("the gateway did not start: " + child_->stderr_text());
  const auto at = err->find(marker) + marker.size();
  // stoi stops at the first character that is not a digit, so log text after the port does no
  // harm.
  port_ = static_cast<std::uint16_t>(std::stoi(err->substr(at)));
}

namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  // Turns off Nagle's algorithm so that small frames go out at once instead of waiting for earlier
  // data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take part of the data, hence the offset. MSG_NOSIGNAL turns a broken connection
    // into an exception here instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace {
// With no newline, find gives npos and substr returns the whole output.
std::string created_id(const CommandResult& r) {
  if (r.status != 0) throw std::runtime_error("cvdev failed: " + r.err);
  return r.out.substr(0, r.out.find('\n'));
}
}  // namespace

// The fixture's command line is passed as one argument after --stdio, and the scenario JSON
// travels in an environment variable, so it needs no shell quoting.
std::string add_fixture_server(const std::filesystem::path& data_dir, const std::string& name, const std::string& scenario) {
  const std::string fixture = "node " + (source_dir() / "tools/fixture_server/fixture.mjs").string();
  return created_id(run({cvdev_path().string(), "add-server", "--data-dir", data_dir.string(), "--name", name, "--stdio",
                         fixture, "--env", "FIXTURE_SCENARIO=" + scenario}));
}

// An empty server list adds no --server flag, which registers a client without upstreams.
std::string add_client(const std::filesystem::path& data_dir, const std::string& name,
                       const std::vector<std::string>& servers) {
  std::vector<std::string> argv{cvdev_path().string(), "add-client", "--data-dir", data_dir.string(), "--name", name,
                                "--config-path", (data_dir / (name + ".json")).string()};
  for (const auto& id : servers) {
    argv.push_back("--server");
    argv.push_back(id);
  }
  return created_id(run(argv));
}

// Shutting down the write side tells the server that the request is complete while the answer can
// still come back. Reading ends when the server closes or stays silent for 30 seconds; that wait
// restarts with each chunk, and whatever arrived is returned.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  pollfd pfd{fd, POLLIN, 0};
  while (::poll(&pfd, 1, 30000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Throws if no full header block arrives, but a refusal is not an error: its code is kept for
// status(). The query is given without its leading '?'.
RawWs::RawWs(std::uint16_t port, const std::string& query, const std::vector<std::string>& extra_headers) {
  fd_ = connect_loopback(port);
  std::string req = "GET /ws" + (query.empty() ? std::string() : "?" + query) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (auto& h : extra_headers) req += h + "\r\n";
  req += "\r\n";
  send_all(fd_, req);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is buffered means waiting for any new data, after which the
    // search runs again.
    if (!fill(buf_.size() + 1, deadline)) throw std::runtime_error("no upgrade answer");
  }
  // "HTTP/1.1 " is nine characters, so the code sits at offsets 9 to 11. Bytes after the blank
  // line stay in buf_, since the first frame may have arrived together with the headers.
  status_ = std::stoi(buf_.substr(9, 3));
  buf_.erase(0, end + 4);
}

RawWs::~RawWs() { close_socket(); }

// Drops the TCP connection without a close frame. Setting fd_ to -1 makes a second call, such as
// the destructor's, harmless.
void RawWs::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Makes sure buf_ holds at least n bytes, and may read more. It returns false on a timeout,
// keeping what came so far, and throws once the peer has closed.
bool RawWs::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got <= 0) throw std::runtime_error("closed");
    buf_.append(tmp, static_cast<std::size_t>(got));
  }
  return true;
}

// The length takes the shortest of three forms. A final text frame of 5 bytes starts 0x81 0x85;
// one of 300 bytes starts 0x81 0xFE 0x01 0x2C, where 0xFE is the mask bit plus 126.
void RawWs::send_frame(int opcode, const std::string& payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t base = f.size();
  f += payload;
  // The protocol requires client frames to be masked, each byte XORed with the key byte at its
  // index modulo 4. Only the payload is masked, so the loop starts past the header and key.
  for (std::size_t i = 0; i < payload.size(); ++i) f[base + i] = static_cast<char>(f[base + i] ^ key[i & 3]);
  send_all(fd_, f);
}

// Opcode -2 means the time ran out and -1 that the connection ended. Nothing is removed from buf_
// until a whole frame is there, so after a timeout the same frame can be read again. The FIN bit
// is not looked at, so fragments come back one by one.
RawWs::Frame RawWs::read_frame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    if (!fill(2, deadline)) return {-2, {}};
    const auto b1 = static_cast<unsigned char>(buf_[1]);
    std::uint64_t len = b1 & 0x7F;
    std::size_t h = 2;
    if (len == 126) {
      if (!fill(4, deadline)) return {-2, {}};
      // The casts keep bytes above 0x7F from being sign-extended: 0x01 0x2C gives 1 * 256 + 44 =
      // 300.
      len = (std::uint64_t(static_cast<unsigned char>(buf_[2])) << 8) | static_cast<unsigned char>(buf_[3]);
      h = 4;
    } else if (len == 127) {
      if (!fill(10, deadline)) return {-2, {}};
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
      h = 10;
    }
    if (!fill(h + len, deadline)) return {-2, {}};
    Frame f{static_cast<unsigned char>(buf_[0]) & 0x0F, buf_.substr(h, len)};
    buf_.erase(0, h + len);
    return f;
  } catch (const std::exception&) {
    return {-1, {}};
  }
}

std::string RawWs::read_text(std::chrono::milliseconds limit) {
  auto f = read_frame(limit);
  // Any other result becomes a readable string such as "<frame -1>", so a failed comparison shows
  // what came instead of text.
  if (f.opcode != 1) return "<frame " + std::to_string(f.opcode) + ">";
  return f.payload;
}

bool process_with_marker_exists(const std::string& marker) {
  for (auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // The test program is skipped because its own command line could contain the marker.
    if (std::stoi(name) == ::getpid()) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // Arguments in cmdline are separated by NUL bytes, so a marker must lie within one argument to
    // match. A process that has gone before the open yields an empty string.
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(marker) != std::string::npos) {
      // A zombie keeps no command line, so a match is a live process.
      return true;
    }
  }
  return false;
}

// Returns true at the first scan without a match. With a limit of zero it returns false without
// looking.
bool wait_no_process_with_marker(const std::string& marker, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_with_marker_exists(marker)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace cv::test
