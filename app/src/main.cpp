// The desktop application: the window with the embedded UI, the gateway behind it.
#include "config.hpp"
#include "dispatcher.hpp"
#include "setup.hpp"

#include <cv/gateway/api/memory_policy.hpp>
#include <cv/log/log.hpp>
#include <cv/mcp/transport.hpp>
#include <cv/shell/shell.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace cv::app {
const cv::shell::AssetTable& ui_assets();

namespace {

std::expected<cv::shell::Ended, std::string> run([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  // Written by the hook before any IPC call is dispatched (calls wait for it), read-only afterwards.
  static std::shared_ptr<const AppState> state;
  static const cv::shell::EmbeddedUiAssets assets(ui_assets());

  cv::shell::App app;
  app.window = main_window();
  app.serve = [](std::string_view path) { return cv::shell::serve(assets, content_security_policy(), path); };
  app.dispatch = [](const std::string& command, std::string body, cv::shell::Reply reply) {
    return command_dispatcher(state, command, std::move(body), std::move(reply));
  };
  app.builtins = shell_commands();
  app.setup = []() -> std::expected<void, std::string> {
    auto built = setup();
    if (!built) return std::unexpected(built.error());
    state = std::move(*built);
    return {};
  };
#ifdef CV_AUTOMATION
  for (int i = 1; i < argc; ++i) app.automation = app.automation || std::string_view(argv[i]) == "--automation";
#endif
  auto status = cv::shell::run(std::move(app));
  if (!status) log::error("app_lib", "Failed to run application: {}", status.error());
  return status;
}

}  // namespace
}  // namespace cv::app

int main(int argc, char** argv) {
  cv::api::set_memory_policy();
  const auto ended = cv::app::run(argc, argv);
  if (!ended) {
    std::fprintf(stderr, "Error running application: %s\n", ended.error().c_str());
    return 1;
  }
  // The upstream servers must not outlive the program; those that ignore their input closing would.
  // The gateway's threads are not wound down: the program ends with them running.
  cv::app::stop_gateway(std::chrono::steady_clock::now() + cv::mcp::kUpstreamEndLimit);
  std::fflush(stdout);
  std::fflush(stderr);
  if (ended->signal != 0) std::raise(ended->signal);
  std::_Exit(ended->status);
}
