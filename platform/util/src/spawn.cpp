#include <cv/util/spawn.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace cv::util {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv, DetachedOptions options) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
  // An argument is a C string: one with a NUL would reach the program cut short.
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string(std::strerror(EINVAL)));
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Sockets opened by a library without close-on-exec (Asio's among them) must not outlive us in a browser.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, raw.front(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Its status does not matter, but it must not stay behind as a zombie.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace cv::util
