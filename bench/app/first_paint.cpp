// The window as a user meets it, read from the X screen (shared-memory images), with no WebDriver in
// the measured steps:
//
//   first_paint start APP [STARTS]   start to the real UI (the sidebar's logo on screen), and for
//                                    comparison to the first painted page (many colours on screen)
//   first_paint idle APP [SECONDS]   CPU time of the program's processes while the window sits untouched
//   first_paint keys [KEYS] [APP]    keystroke to frame, typed into the focused field of the window
//                                    already on screen (window.bench.mjs prepares it), or of APP started
//                                    here (the bare window, whose field has the focus)
//   first_paint click X Y [TIMES]    click to the last frame it causes, at (X, Y) of the screen
//   first_paint servers APP CVDEV DISCOVERY [STARTS] [N...]
//                                    start to the servers on screen (the sidebar's first row), for
//                                    catalogues of N servers (10 and 1000 by default) seeded with
//                                    cvdev, each carrying the discovery recorded in the file
//                                    DISCOVERY; then the memory of the program once a listing has
//                                    settled, beside an empty catalogue's
//
// APP may be the bare window (cv_bare_window), which shows the same logo: the two starts compare.
// Run under an X server (xvfb-run -a). The first start runs on a fresh HOME (the store is created);
// the others reuse it, as a user's do.
#include <cv/util/temp_dir.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// An empty window is one or two flat colours; a page's text brings many more.
constexpr std::size_t kPaintedColours = 24;

// The screen is read through shared memory: a plain XGetImage of a whole screen takes as long as
// the steps being measured.
class ScreenReader {
 public:
  explicit ScreenReader(Display* display) : display_(display) {
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                             nullptr, &shm_, DisplayWidth(display, screen), DisplayHeight(display, screen));
    shm_.shmid = shmget(IPC_PRIVATE, bytes(), IPC_CREAT | 0600);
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

  bool read() { return XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes); }
  std::size_t bytes() const { return static_cast<std::size_t>(image_->bytes_per_line) * image_->height; }
  std::string_view pixels() const { return {image_->data, bytes()}; }

  std::size_t colours() {
    if (!read()) return 0;
    std::unordered_set<unsigned long> seen;
    for (int y = 0; y < image_->height && seen.size() < kPaintedColours; y += 3)
      for (int x = 0; x < image_->width && seen.size() < kPaintedColours; x += 3) seen.insert(XGetPixel(image_, x, y));
    return seen.size();
  }

  // The logo: a tile of one colour, standing out from the background, near the window's top-left corner
  // (the sidebar's, open or collapsed). The loading text and an empty window have none.
  bool logo() {
    if (!read()) return false;
    const unsigned long background = XGetPixel(image_, 2, 2);
    int rows = 0;
    for (int y = 0; y < std::min(image_->height, 96); ++y) {
      int run = 0;
      unsigned long colour = 0;
      bool found = false;
      for (int x = 0; x < std::min(image_->width, 96) && !found; ++x) {
        const unsigned long p = XGetPixel(image_, x, y);
        run = p == colour ? run + 1 : 1;
        colour = p;
        found = run >= 20 && contrast(p, background) > 150;
      }
      rows = found ? rows + 1 : 0;
      if (rows >= 8) return true;
    }
    return false;
  }

  // A server row: the sidebar (the window's left 288 pixels) shows a row's green status dot. Nothing
  // else in the sidebar is that green while no client is detected.
  bool server_row() {
    if (!read()) return false;
    int green = 0;
    for (int y = 56; y < std::min(image_->height, 400); ++y)
      for (int x = 0; x < std::min(image_->width, 288); ++x) {
        const unsigned long p = XGetPixel(image_, x, y);
        const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                  b = static_cast<int>(p & 0xff);
        if (g > 120 && g - r > 80 && g - b > 30 && ++green >= 16) return true;
      }
    return false;
  }

 private:
  static int contrast(unsigned long a, unsigned long b) {
    int sum = 0;
    for (int shift : {0, 8, 16}) sum += std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff));
    return sum;
  }

  Display* display_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
};

pid_t spawn_app(const std::string& app, const std::filesystem::path& home) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CONFIG_HOME=")) continue;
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
  if (posix_spawn(&pid, app.c_str(), &files, &attr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

void end_app(ScreenReader& screen, pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The screen is empty again before the next start is timed.
  while (screen.colours() >= kPaintedColours) usleep(1000);
}

struct Start {
  double painted_ms = -1;  // the first page with many colours (for the application, its loading text)
  double ui_ms = -1;       // the logo
};

Start one_start(ScreenReader& screen, const std::string& app, const std::filesystem::path& home) {
  const auto started = Clock::now();
  const pid_t pid = spawn_app(app, home);
  Start result;
  while (ms_since(started) < 30000) {
    if (result.painted_ms < 0 && screen.colours() >= kPaintedColours) result.painted_ms = ms_since(started);
    if (screen.logo()) {
      result.ui_ms = ms_since(started);
      if (result.painted_ms < 0) result.painted_ms = result.ui_ms;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "the application ended before it showed its UI\n");
      std::exit(1);
    }
  }
  end_app(screen, pid);
  return result;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Summary {
  double median, min, max;
};

Summary summary(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return {xs[xs.size() / 2], xs.front(), xs.back()};
}

int run_start(ScreenReader& screen, const std::string& app, int starts) {
  const cv::util::TempDir home("cv-first-paint");
  std::vector<double> ui, painted;
  double cold = -1;
  for (int i = 0; i < starts; ++i) {
    const Start s = one_start(screen, app, home.path());
    if (s.ui_ms < 0) {
      std::fprintf(stderr, "no UI within 30 s\n");
      return 1;
    }
    if (i == 0) {
      cold = s.ui_ms;
      continue;
    }
    ui.push_back(s.ui_ms);
    painted.push_back(s.painted_ms);
  }
  std::printf("%s: start to the real UI: fresh HOME %.0f ms", std::filesystem::path(app).filename().c_str(), cold);
  if (!ui.empty()) {
    const auto u = summary(ui), p = summary(painted);
    std::printf("; existing HOME over %zu starts: median %.0f ms (min %.0f, max %.0f); first painted page median %.0f ms",
                ui.size(), u.median, u.min, u.max, p.median);
  }
  std::printf(" [load %s]\n", load().c_str());
  return 0;
}

// utime + stime of every process below `root` (and itself), in clock ticks, by pid.
std::map<pid_t, std::pair<std::string, long long>> cpu_of_tree(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::pair<std::string, long long>>> all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    std::vector<std::string> f;
    std::size_t i = close + 2;
    while (i < stat.size() && f.size() < 13) {
      const auto sp = stat.find(' ', i);
      f.push_back(stat.substr(i, sp - i));
      i = sp == std::string::npos ? stat.size() : sp + 1;
    }
    if (f.size() < 13) continue;
    all[std::stoi(name)] = {std::stoi(f[1]), {stat.substr(open + 1, close - open - 1), std::stoll(f[11]) + std::stoll(f[12])}};
  }
  std::map<pid_t, std::pair<std::string, long long>> tree;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (const auto it = all.find(p); it != all.end()) tree[p] = it->second.second;
    for (const auto& [pid, v] : all)
      if (v.first == p) todo.push_back(pid);
  }
  return tree;
}

int run_idle(ScreenReader& screen, const std::string& app, int seconds) {
  const cv::util::TempDir home("cv-idle");
  const auto started = Clock::now();
  const pid_t pid = spawn_app(app, home.path());
  while (!screen.logo()) {
    if (ms_since(started) > 30000) {
      std::fprintf(stderr, "no UI within 30 s\n");
      return 1;
    }
    usleep(10000);
  }
  // The start's own work (first queries, preloading the views) is over well within this.
  sleep(5);
  const auto before = cpu_of_tree(pid);
  const auto t0 = Clock::now();
  sleep(static_cast<unsigned>(seconds));
  const auto after = cpu_of_tree(pid);
  const double wall_s = ms_since(t0) / 1000;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::string each;
  for (const auto& [p, v] : after) {
    const auto it = before.find(p);
    const long long ticks = v.second - (it == before.end() ? 0 : it->second.second);
    const double percent = 100.0 * ticks / tick / wall_s;
    total += percent;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%s %.2f %%", each.empty() ? "" : ", ", v.first.c_str(), percent);
    each += buf;
  }
  std::printf("idle CPU over %d s, all processes of the program: %.2f %% of a core (%s) [load %s]\n", seconds, total,
              each.c_str(), load().c_str());
  end_app(screen, pid);
  return 0;
}

// Waits until the screen differs from `before`; the time since `from`, or -1 after 5 s.
double until_changed(ScreenReader& screen, const std::string& before, Clock::time_point from) {
  while (ms_since(from) < 5000) {
    screen.read();
    if (screen.pixels() != before) return ms_since(from);
  }
  return -1;
}

// Waits until the screen stays the same for `quiet_ms`; the time of its last change since `from`.
double until_still(ScreenReader& screen, Clock::time_point from, double quiet_ms) {
  screen.read();
  std::string last(screen.pixels());
  double changed = ms_since(from);
  auto still_since = Clock::now();
  while (ms_since(still_since) < quiet_ms) {
    screen.read();
    if (screen.pixels() != last) {
      last.assign(screen.pixels());
      changed = ms_since(from);
      still_since = Clock::now();
    }
  }
  return changed;
}

// Runs a program to its end with its output discarded; its exit status.
int run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `count` servers saved through cvdev into the data directory the application uses under `home`.
bool seed_servers(const std::string& cvdev, const std::string& discovery, const std::filesystem::path& home,
                  int count) {
  const std::string data_dir = (home / "data" / "com.corvallen.dev").string();
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Server %04d", i + 1);
    const std::string request = std::string(R"({"request":{"form":{"name":")") + name +
                                R"(","transport":"stdio","command":"node /opt/servers/s)" + std::to_string(i + 1) +
                                R"(.js","discovered":)" + discovery + "}}}";
    if (run_quietly({cvdev, "invoke", "--data-dir", data_dir, "save_server", request}) != 0) {
      std::fprintf(stderr, "cvdev could not save server %d\n", i + 1);
      return false;
    }
  }
  return true;
}

// A field of /proc/PID/status or smaps_rollup ("VmRSS:", "Pss:"), in kB; 0 if absent.
long long proc_kb(pid_t pid, const char* file, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
  return 0;
}

struct Memory {
  double rss_mb = 0;      // the application process
  double pss_all_mb = 0;  // it and its WebKit processes, shared pages split among them
};

Memory memory_of(pid_t app) {
  Memory m;
  m.rss_mb = proc_kb(app, "status", "VmRSS:") / 1024.0;
  for (const auto& [pid, v] : cpu_of_tree(app)) m.pss_all_mb += proc_kb(pid, "smaps_rollup", "Pss:") / 1024.0;
  return m;
}

struct Listing {
  double ui_ms = -1;       // the logo
  double servers_ms = -1;  // the first server row
  Memory settled;
};

// One start on `home`: to the logo, then to the first server row (none is awaited for an empty
// catalogue); with `measure_memory`, the memory once the screen has been still for two seconds.
Listing one_listing(ScreenReader& screen, const std::string& app, const std::filesystem::path& home, bool has_servers,
                    bool measure_memory) {
  const auto started = Clock::now();
  const pid_t pid = spawn_app(app, home);
  Listing result;
  while (ms_since(started) < 60000) {
    const bool logo = result.ui_ms >= 0 || screen.logo();
    if (logo && result.ui_ms < 0) result.ui_ms = ms_since(started);
    if (logo && (!has_servers || screen.server_row())) {
      result.servers_ms = ms_since(started);
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "the application ended before it listed its servers\n");
      std::exit(1);
    }
  }
  if (measure_memory && result.servers_ms >= 0) {
    // The later steps of the sidebar's rows, the overview and the freeing after the reply.
    until_still(screen, Clock::now(), 2000);
    result.settled = memory_of(pid);
  }
  end_app(screen, pid);
  return result;
}

int run_servers(ScreenReader& screen, const std::string& app, const std::string& cvdev, const std::string& discovery_path,
                int starts, std::vector<int> counts) {
  std::ifstream in(discovery_path);
  std::string discovery((std::istreambuf_iterator<char>(in)), {});
  while (!discovery.empty() && std::isspace(static_cast<unsigned char>(discovery.back()))) discovery.pop_back();
  if (discovery.empty()) {
    std::fprintf(stderr, "no discovery in %s\n", discovery_path.c_str());
    return 1;
  }
  // The empty catalogue is the memory's yardstick.
  if (std::find(counts.begin(), counts.end(), 0) == counts.end()) counts.insert(counts.begin(), 0);
  std::vector<std::unique_ptr<cv::util::TempDir>> homes;
  for (int n : counts) {
    homes.push_back(std::make_unique<cv::util::TempDir>("cv-servers"));
    if (!seed_servers(cvdev, discovery, homes.back()->path(), n)) return 1;
    // Untimed: the first start on a HOME creates WebKit's own files.
    one_listing(screen, app, homes.back()->path(), n > 0, false);
  }
  std::vector<std::vector<double>> ui(counts.size()), listed(counts.size());
  std::vector<Memory> memory(counts.size());
  // Interleaved, so a change in the machine's load falls on every catalogue alike.
  for (int round = 0; round < starts; ++round)
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const Listing l = one_listing(screen, app, homes[i]->path(), counts[i] > 0, round == starts - 1);
      if (l.servers_ms < 0) {
        std::fprintf(stderr, "%d servers: not listed within 60 s\n", counts[i]);
        return 1;
      }
      ui[i].push_back(l.ui_ms);
      listed[i].push_back(l.servers_ms);
      if (round == starts - 1) memory[i] = l.settled;
    }
  // Each listing is set against the smallest catalogue that has servers.
  int base = -1;
  double base_median = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto u = summary(ui[i]);
    std::printf("%d servers: ", counts[i]);
    if (counts[i] > 0) {
      const auto s = summary(listed[i]);
      if (base < 0) base = counts[i], base_median = s.median;
      std::printf("start to the servers on screen over %d starts: median %.0f ms (min %.0f, max %.0f), %+.0f ms against %d; ",
                  starts, s.median, s.min, s.max, s.median - base_median, base);
    }
    std::printf("real UI median %.0f ms; settled: application RSS %.0f MB, PSS of all its processes %.0f MB\n", u.median,
                memory[i].rss_mb, memory[i].pss_all_mb);
  }
  std::printf("[load %s]\n", load().c_str());
  return 0;
}

void key(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

// Letters and backspaces in turn: the field's text, and so each frame's work, stays the same size.
int run_keys(Display* display, ScreenReader& screen, int keys) {
  std::vector<double> each;
  // Under an X server with no window manager the keyboard follows the pointer: it rests on the window.
  XTestFakeMotionEvent(display, DefaultScreen(display), 600, 500, CurrentTime);
  XFlush(display);
  until_still(screen, Clock::now(), 300);
  for (int i = 0; i < keys; ++i) {
    screen.read();
    const std::string before(screen.pixels());
    const auto t = Clock::now();
    key(display, i % 2 == 0 ? XK_x : XK_BackSpace);
    const double ms = until_changed(screen, before, t);
    if (ms < 0) {
      std::fprintf(stderr, "keystroke %d changed nothing on screen\n", i);
      return 1;
    }
    each.push_back(ms);
    until_still(screen, Clock::now(), 150);
  }
  const auto s = summary(each);
  std::printf("keystroke to frame over %d keys: median %.1f ms (min %.1f, max %.1f) [load %s]\n", keys, s.median, s.min,
              s.max, load().c_str());
  return 0;
}

int run_click(Display* display, ScreenReader& screen, int x, int y) {
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  XFlush(display);
  // The hover's own redraw is not the click's.
  until_still(screen, Clock::now(), 300);
  screen.read();
  const std::string before(screen.pixels());
  const auto t = Clock::now();
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  const double first = until_changed(screen, before, t);
  if (first < 0) {
    std::fprintf(stderr, "the click changed nothing on screen\n");
    return 1;
  }
  const double last = until_still(screen, t, 500);
  // One line a caller parses: first and last frame after the click.
  std::printf("%.1f %.1f\n", first, last);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool with_app = mode == "start" || mode == "idle";
  if ((with_app && argc < 3) || (mode == "click" && argc < 4) || (mode == "servers" && argc < 5) ||
      (!with_app && mode != "keys" && mode != "click" && mode != "servers")) {
    std::fprintf(stderr,
                 "usage: first_paint start APP [STARTS] | idle APP [SECONDS] | keys [KEYS] [APP] | click X Y\n"
                 "       | servers APP CVDEV DISCOVERY [STARTS] [N...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  int event, error, major, minor;
  if (!XShmQueryExtension(display) || !XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "the X server lacks shared memory images or XTest\n");
    return 2;
  }
  ScreenReader screen(display);
  if (mode == "servers") {
    std::vector<int> counts;
    for (int i = 6; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {10, 1000};
    return run_servers(screen, std::filesystem::absolute(argv[2]).string(), argv[3], argv[4],
                       argc > 5 ? std::atoi(argv[5]) : 5, counts);
  }
  if (mode == "start")
    return run_start(screen, std::filesystem::absolute(argv[2]).string(), argc > 3 ? std::atoi(argv[3]) : 5);
  if (mode == "idle")
    return run_idle(screen, std::filesystem::absolute(argv[2]).string(), argc > 3 ? std::atoi(argv[3]) : 60);
  if (mode == "keys" && argc > 3) {
    const cv::util::TempDir home("cv-keys");
    // A blinking caret would count as a frame of its own.
    std::filesystem::create_directories(home.path() / ".config/gtk-3.0");
    std::ofstream(home.path() / ".config/gtk-3.0/settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";
    const auto started = Clock::now();
    const pid_t pid = spawn_app(std::filesystem::absolute(argv[3]).string(), home.path());
    while (!screen.logo() && ms_since(started) < 30000) usleep(10000);
    const int status = run_keys(display, screen, std::atoi(argv[2]));
    end_app(screen, pid);
    return status;
  }
  if (mode == "keys") return run_keys(display, screen, argc > 2 ? std::atoi(argv[2]) : 40);
  return run_click(display, screen, std::atoi(argv[2]), std::atoi(argv[3]));
}
