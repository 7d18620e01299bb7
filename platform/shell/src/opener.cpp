#include <cv/shell/opener.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace cv::shell {

bool opener_allows(std::string_view url) {
  static const std::regex rule{std::string(kOpenerRule)};
  return std::regex_search(url.begin(), url.end(), rule);
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (!opener_allows(url) || url.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("Not allowed to open url {}: it does not match {}", url, kOpenerRule));
  std::string program = "xdg-open", arg(url);
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The window's sockets (and the gateway's port) must not live on in the browser xdg-open starts.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(fmt::format("Failed to start xdg-open: {}", std::strerror(rc)));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace cv::shell
