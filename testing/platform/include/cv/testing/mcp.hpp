#pragma once
// The fixture MCP server (tools/fixture_server) over stdio or Streamable HTTP, and assertions for coroutines.
#include <cv/json/json.hpp>
#include <cv/testing/process.hpp>

#include <sys/types.h>

#include <map>
#include <string>

namespace cv::mcp::test {

inline std::string node_command(const std::string& script, const std::string& args = "") {
  return "node " + (cv::test::source_dir() / script).string() + (args.empty() ? "" : " " + args);
}
inline std::string fixture_command(const std::string& args = "") {
  return node_command("tools/fixture_server/fixture.mjs", args);
}
// `command` (a server that prints its port) behind a proxy that closes event streams idle for `idle_ms`.
inline std::string behind_idle_proxy(int idle_ms, const std::string& command) {
  return node_command("tools/fixture_server/idle_proxy.mjs", std::to_string(idle_ms) + " " + command);
}
inline std::map<std::string, std::string> scenario(const json::Value& s) {
  return {{"FIXTURE_SCENARIO", json::dump(s)}};
}

// A fixture (or any node script) serving Streamable HTTP on a loopback port it prints on stdout.
class HttpServer {
 public:
  HttpServer(const std::string& command, const std::map<std::string, std::string>& env);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "/mcp") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  pid_t pid() const;

 private:
  struct Impl;
  Impl* impl_;
  int port_ = 0;
};

}  // namespace cv::mcp::test

// gtest's ASSERT_* return from the function, which a coroutine cannot; these end the coroutine instead.
#define CO_ASSERT_TRUE(c)        \
  do {                           \
    if (!(c)) {                  \
      ADD_FAILURE() << "failed: " #c; \
      co_return;                 \
    }                            \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b) \
  do {                     \
    EXPECT_EQ(a, b);       \
    if (!((a) == (b))) co_return; \
  } while (0)
