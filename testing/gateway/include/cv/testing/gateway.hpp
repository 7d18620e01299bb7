#pragma once
// The gateway as its tests meet it: `cvdev serve` on a free loopback port, and catalogue records made by cvdev.
#include <cv/testing/process.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv::test {

std::filesystem::path cvdev_path();
std::filesystem::path connector_path();

// `cvdev add-server` for the stdio fixture server with the given scenario (FIXTURE_SCENARIO), and
// `cvdev add-client` allowed the given servers: each returns the new record's id and throws when cvdev fails.
std::string add_fixture_server(const std::filesystem::path& data_dir, const std::string& name, const std::string& scenario);
std::string add_client(const std::filesystem::path& data_dir, const std::string& name,
                       const std::vector<std::string>& servers = {});

// `cvdev serve` on 127.0.0.1 with a free port and a fresh data directory (or the given one).
class Gateway {
 public:
  explicit Gateway(std::optional<std::filesystem::path> data_dir = std::nullopt,
                   std::map<std::string, std::string> env = {});
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + addr() + path; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  Child& process() { return *child_; }

 private:
  std::optional<TempDir> own_dir_;
  std::filesystem::path data_dir_;
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
};

// One gateway with an empty catalogue for a whole suite: starting a process per case costs more than the cases.
class SharedGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static Gateway* gateway_;
};

}  // namespace cv::test
