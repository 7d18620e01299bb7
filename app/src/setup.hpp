#pragma once
// The setup hook: builds the gateway over the per-user database, starts its local server in the
// background and gives the command handlers what they reach it through.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace cv::api {
class CorvallenGateway;
}
namespace cv::async {
class Runtime;
}

namespace cv::app {

// What every command handler reads after its arguments; immutable once the hook has built it.
struct AppState {
  std::shared_ptr<const cv::api::CorvallenGateway> gateway;
};

// The shared multi-threaded runtime, created on first use and never stopped: the process ends with
// the window's event loop, not by taking the runtime down.
cv::async::Runtime& runtime();

// Runs `work` on a thread of the runtime, never on the caller's stack.
void spawn_background(std::move_only_function<void()> work);

// For the program's end, from outside the runtime's threads: stops the local server and ends every
// connection, whose upstream process groups are ended as when a connection closes; then every upstream
// still running, a discovery's included, is ended and every remote session still open deleted. Returns
// once they have all gone, or at `deadline` after killing the process groups left. The runtime and its
// threads are left as they are.
void stop_gateway(std::chrono::steady_clock::time_point deadline);

// The hook. Blocks the calling (GTK) thread while the database is created and migrated; the local
// server starts in a detached task that may fail alone (for instance when 127.0.0.1:11111 is taken).
std::expected<std::shared_ptr<const AppState>, std::string> setup();

}  // namespace cv::app
