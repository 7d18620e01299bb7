/*
 * Starts a real gateway process for tests and fills its catalogue by running cvdev commands. The
 * gateway picks its own port, and the constructor returns only after reading that port from the
 * process's standard error, so callers can connect at once. Records are created by separate short
 * commands that name the same data directory and print the new id.
 */
#include <cv/testing/gateway.hpp>

#include <stdexcept>

namespace cv::test {

namespace fs = std::filesystem;

fs::path cvdev_path() { return fs::path(CV_BINARY_DIR) / "tools" / "cvdev" / "cvdev"; }
fs::path connector_path() { return fs::path(CV_BINARY_DIR) / "bin" / "cv_connector"; }

Gateway::Gateway(std::optional<fs::path> data_dir, std::map<std::string, std::string> env) {
  if (data_dir) {
    data_dir_ = *data_dir;
  } else {
    // own_dir_ is declared before child_ and so destroyed after it: the process is killed while
    // its directory still exists.
    own_dir_.emplace();
    data_dir_ = own_dir_->path();
  }
  // Port 0 lets the kernel choose a free one, so parallel tests do not collide.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{cvdev_path().string(), "serve", "--data-dir", data_dir_.string(), "--listen", "127.0.0.1:0"},
      env);
  const std::string marker = "cvdev: listening on 127.0.0.1:";
  auto err = child_->wait_for_stderr(marker);
  if (!err) throw std::runtime_error("the gateway did not start: " + child_->stderr_text());
  const auto at = err->find(marker) + marker.size();
  // stoi stops at the first non-digit, so later log text does no harm.
  port_ = static_cast<std::uint16_t>(std::stoi(err->substr(at)));
}

namespace {
std::string created_id(const CommandResult& r) {
  if (r.status != 0) throw std::runtime_error("cvdev failed: " + r.err);
  // The id is the first line; without a newline, find gives npos and the whole output is taken.
  return r.out.substr(0, r.out.find('\n'));
}
}  // namespace

std::string add_fixture_server(const std::filesystem::path& data_dir, const std::string& name, const std::string& scenario) {
  const std::string fixture = "node " + (source_dir() / "tools/fixture_server/fixture.mjs").string();
  return created_id(run({cvdev_path().string(), "add-server", "--data-dir", data_dir.string(), "--name", name, "--stdio",
                         fixture, "--env", "FIXTURE_SCENARIO=" + scenario}));
}

std::string add_client(const std::filesystem::path& data_dir, const std::string& name,
                       const std::vector<std::string>& servers) {
  std::vector<std::string> argv{cvdev_path().string(), "add-client", "--data-dir", data_dir.string(), "--name", name,
                                "--config-path", (data_dir / (name + ".json")).string()};
  // The flag is repeated for each id; an empty list passes none.
  for (const auto& id : servers) {
    argv.push_back("--server");
    argv.push_back(id);
  }
  return created_id(run(argv));
}

Gateway* SharedGateway::gateway_ = nullptr;

void SharedGateway::SetUpTestSuite() { gateway_ = new Gateway(); }

void SharedGateway::TearDownTestSuite() {
  delete gateway_;
  gateway_ = nullptr;
}

}  // namespace cv::test
