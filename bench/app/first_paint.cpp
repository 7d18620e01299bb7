// Start to first painted UI as a user sees it: the application is started directly (no WebDriver),
// and the X screen is read until the window shows the UI rather than an empty surface.
//
//   first_paint APP [STARTS]      (under an X server, e.g. xvfb-run -a)
//
// The first start runs on a fresh HOME (the store is created); the others reuse it, as a user's do.
#include <cv/util/temp_dir.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// An empty window is one or two flat colours; the UI's text and controls bring many more.
constexpr std::size_t kPaintedColours = 24;

// The screen is read through shared memory: a plain XGetImage of a whole screen takes as long as
// the steps being measured.
class ScreenReader {
 public:
  explicit ScreenReader(Display* display) : display_(display) {
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                             nullptr, &shm_, DisplayWidth(display, screen), DisplayHeight(display, screen));
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                        IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display, &shm_);
    XSync(display, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~ScreenReader() {
    XShmDetach(display_, &shm_);
    image_->data = nullptr;  // shared memory, not the image's own
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
  }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  std::size_t colours() {
    if (!XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes)) return 0;
    std::unordered_set<unsigned long> seen;
    for (int y = 0; y < image_->height && seen.size() < kPaintedColours; y += 3)
      for (int x = 0; x < image_->width && seen.size() < kPaintedColours; x += 3) seen.insert(XGetPixel(image_, x, y));
    return seen.size();
  }

 private:
  Display* display_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
};

struct Start {
  double painted_ms = -1;
};

Start one_start(ScreenReader& screen, const std::string& app, const std::filesystem::path& home) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=")) continue;
    env_storage.emplace_back(kv);
  }
  env_storage.push_back("HOME=" + home.string());
  env_storage.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_storage.push_back("NO_AT_BRIDGE=1");
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = app;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the WebKit helpers go with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Its messages (for instance about a taken gateway port) are not the benchmark's output.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto started = Clock::now();
  if (posix_spawn(&pid, app.c_str(), &files, &attr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);

  Start result;
  while (Clock::now() - started < std::chrono::seconds(30)) {
    if (screen.colours() >= kPaintedColours) {
      result.painted_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "the application ended before it painted\n");
      std::exit(1);
    }
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The screen is empty again before the next start is timed.
  while (screen.colours() >= kPaintedColours) usleep(1000);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_paint APP [STARTS]\n");
    return 2;
  }
  const std::string app = std::filesystem::absolute(argv[1]).string();
  const int starts = argc > 2 ? std::atoi(argv[2]) : 5;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  if (!XShmQueryExtension(display)) {
    std::fprintf(stderr, "the X server has no shared memory images\n");
    return 2;
  }
  ScreenReader screen(display);
  const cv::util::TempDir home("cv-first-paint");

  std::vector<double> warm;
  double cold = -1;
  for (int i = 0; i < starts; ++i) {
    const Start s = one_start(screen, app, home.path());
    if (s.painted_ms < 0) {
      std::fprintf(stderr, "no painted UI within 30 s\n");
      return 1;
    }
    if (i == 0)
      cold = s.painted_ms;
    else
      warm.push_back(s.painted_ms);
  }
  std::sort(warm.begin(), warm.end());
  std::printf("start to first painted UI (no WebDriver): fresh HOME %.0f ms", cold);
  if (!warm.empty())
    std::printf("; existing HOME over %zu starts: median %.0f ms, min %.0f ms, max %.0f ms", warm.size(),
                warm[warm.size() / 2], warm.front(), warm.back());
  std::printf("\n");
  return 0;
}
