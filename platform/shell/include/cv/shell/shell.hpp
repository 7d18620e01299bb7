#pragma once
// Our small window shell: one GTK window with one web view that shows the embedded UI from the
// application's own origin app://localhost and carries IPC over ipc://localhost. No GTK or WebKit
// type appears here; src/shell.cpp is the only file that includes their headers.
#include <cv/shell/assets.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cv::shell {

inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

namespace detail {
struct ReplyState;
}

// Settles one IPC call of the page. Callable from any thread; the first resolve or reject counts and
// later ones are ignored. A call whose last Reply is dropped unsettled is rejected, so the page never
// waits for ever.
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  // `json_text` is what the page's promise resolves with, after JSON.parse.
  void resolve(std::string json_text) const;
  // The page's promise rejects with an Error whose message is `message`.
  void reject(std::string message) const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

struct WindowSettings {
  std::string title;
  int width = 0, height = 0;          // inner size
  int min_width = 0, min_height = 0;  // inner minimum
  std::vector<std::uint8_t> icon_rgba;  // icon_size × icon_size RGBA pixels
  int icon_size = 0;
};

struct App {
  WindowSettings window;
  // Answers every request on the application's own origin (path with query).
  std::function<Response(std::string_view path)> serve;
  // The program's commands. Runs on the GTK thread and must not block: it returns false for a name it
  // does not know (the shell then rejects "command {name} not found") and otherwise settles `reply`
  // later, from any thread. `body` is the raw request body, normally the JSON arguments.
  std::function<bool(const std::string& command, std::string body, Reply reply)> dispatch;
  // The shell's own commands granted to the UI, by full name ("shell:…"). Any other "shell:" name is
  // refused with "Command {name} not allowed by ACL". They run on the GTK thread.
  std::map<std::string, std::function<void(std::string body, Reply reply)>, std::less<>> builtins;
  // Run once on a thread of its own while the page loads and shows; the page's IPC calls (its own
  // commands and the shell's) wait until it has returned, and `dispatch` sees what it wrote. An error
  // ends the process with status 101.
  std::function<std::expected<void, std::string>()> setup;
  // Let WebKitWebDriver drive this window (only in builds with CV_AUTOMATION; otherwise ignored).
  bool automation = false;
};

// How the event loop ended.
struct Ended {
  int status = 0;  // the exit status of a normal close
  // SIGTERM, SIGINT or SIGHUP when that signal closed the window, else 0. Its handler is the default
  // one again, so raising it ends the process as the signal would have.
  int signal = 0;
};

// Initialises GTK (error text when no display can be opened), creates the window, starts loading the
// UI, runs `setup`, shows the window and runs the event loop until the window is closed: by the user,
// or by the program on SIGTERM, SIGINT or SIGHUP. Returns once the window is closed.
std::expected<Ended, std::string> run(App app);

}  // namespace cv::shell
