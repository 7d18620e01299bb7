#include <cv/updater/install.hpp>

#include <cv/util/files.hpp>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace cv::updater {

namespace fs = std::filesystem;

namespace {

std::string system_error(std::string_view what, const fs::path& path, int err = errno) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// The arguments this process was started with (argv[1..]).
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\0', at);
    args.push_back(all.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

InstallTarget install_target(const fs::path& executable) {
  if (const char* image = std::getenv("APPIMAGE"); image && *image) {
    std::error_code ec;
    if (fs::is_regular_file(image, ec)) return {fs::path(image), "appimage"};
  }
  return {executable, std::nullopt};
}

std::expected<void, std::string> replace_file(const fs::path& given, std::string_view bytes) {
  // Through a symbolic link to the file it names, so that the link stays a link.
  std::error_code ec;
  const fs::path target = fs::canonical(given, ec);
  if (ec) return std::unexpected("Cannot find the installed program " + given.string() + ": " + ec.message());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(system_error("Cannot read", target));
  if (!S_ISREG(st.st_mode)) return std::unexpected("The installed program " + target.string() + " is not a file");

  auto replaced = cv::util::replace_file(target, bytes, "update", st.st_mode & 07777);
  if (replaced) return {};
  using Step = cv::util::ReplaceError::Step;
  const auto& e = replaced.error();
  switch (e.step) {
    case Step::Create: return std::unexpected(system_error("Cannot create a file in", e.where, e.err));
    case Step::Mode: return std::unexpected(system_error("Cannot set the mode of", e.where, e.err));
    case Step::Write: return std::unexpected(system_error("Cannot write", e.where, e.err));
    case Step::Flush: return std::unexpected(system_error("Cannot flush", e.where, e.err));
    case Step::Rename: return std::unexpected(system_error("Cannot replace", e.where, e.err));
    // The new program is in place; only the rename's durability is in doubt.
    case Step::SyncFolder: return {};
  }
  return {};
}

std::string restart(const fs::path& executable) {
  auto args = own_arguments();
  std::vector<char*> argv;
  std::string program = executable.string();
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  // Sockets such as the gateway's listener must not outlive this image; close-on-exec rather than closing, so
  // that a failed exec leaves this process working.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return system_error("Cannot prepare the restart of", executable);
  // The new image starts with no signal blocked, as a fresh start would; this may be a worker thread.
  sigset_t none, before;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &before);
  ::execv(program.c_str(), argv.data());
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return system_error("Cannot start", executable, err);
}

}  // namespace cv::updater
