#pragma once
// A real gateway over a fresh data directory, with HOME pointed at a temporary home, and the catalogue
// commands called as the window shell calls them.
#include <cv/testing/files.hpp>
#include <cv/testing/gateway.hpp>

#include <cv/async/runtime.hpp>
#include <cv/gateway/api/gateway.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/methods/commands.hpp>
#include <cv/json/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace cv::test {

namespace fs = std::filesystem;

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    auto gw = rt_.block_on(cv::api::CorvallenGateway::create(dir_.path() / "data", {"127.0.0.1", 0}));
    ASSERT_TRUE(gw) << gw.error();
    gateway_ = std::make_shared<const cv::api::CorvallenGateway>(std::move(*gw));
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }

  // The envelope text, or "rejected: " and the shell-level rejection.
  std::string call(std::string_view command, std::string_view args = "{}") {
    auto parsed = cv::json::parse(args);
    EXPECT_TRUE(parsed) << args;
    std::promise<cv::gateway::methods::Reply> replied;
    auto reply = replied.get_future();
    cv::gateway::methods::run_command(gateway_, command, parsed ? *parsed : cv::json::Value::object(),
                                      [&replied](cv::gateway::methods::Reply r) { replied.set_value(std::move(r)); });
    auto r = reply.get();
    return r ? *r : "rejected: " + r.error().message;
  }
  // The "data" of a successful reply.
  cv::json::Value data(std::string_view command, std::string_view args = "{}") {
    const auto text = call(command, args);
    auto v = cv::json::parse(text);
    EXPECT_TRUE(v && (*v)["success"] == true) << command << " " << args << " -> " << text;
    return v && v->contains("data") ? (*v)["data"] : cv::json::Value();
  }
  // Every event, newest first.
  std::vector<cv::SystemEvent> events() {
    auto e = rt_.block_on(gateway_->db()->get_system_events(-1, std::nullopt));
    EXPECT_TRUE(e);
    return e ? *e : std::vector<cv::SystemEvent>{};
  }
  // Runs one statement on the database file, as a broken or tampered store would look.
  void sql(const std::string& statement);

  fs::path db_path() const { return dir_.path() / "data" / "database" / "gateway.db"; }

  TempDir dir_;
  fs::path home_;
  std::optional<std::string> old_home_;
  // One runtime for the whole program: the SQL layer's worker threads may still hold an executor of
  // the runtime for a moment after a store call has returned, so a runtime per test would be torn
  // down under them.
  static cv::async::Runtime& shared_runtime() {
    static auto* rt = new cv::async::Runtime(4);
    return *rt;
  }
  cv::async::Runtime& rt_ = shared_runtime();
  std::shared_ptr<const cv::api::CorvallenGateway> gateway_;
};

// A discovery result with one prompt: enough for saving.
inline constexpr std::string_view kOnePrompt =
    R"({"tools":[],"prompts":[{"name":"p"}],"resources":[],"resourceTemplates":[],"capabilities":{}})";
inline constexpr std::string_view kNothing =
    R"({"tools":[],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{}})";

}  // namespace cv::test
