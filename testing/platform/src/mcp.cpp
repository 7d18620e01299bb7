/*
 * Starts a server command as a child process and learns its port from a "LISTENING <port>" line on
 * the child's standard output. The constructor blocks until that line is complete, for 30 seconds
 * at most. Both pipe ends then stay open until the destructor closes them and ends the child.
 */
#include <cv/testing/mcp.hpp>

#include <cv/mcp/process.hpp>

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace cv::mcp::test {

struct HttpServer::Impl {
  std::unique_ptr<ChildProcess> child;
  int out = -1;
  int in = -1;
};

HttpServer::HttpServer(const std::string& command, const std::map<std::string, std::string>& env)
    : impl_(new Impl) {
  auto child = ChildProcess::spawn(command, env);
  if (!child) throw std::runtime_error("cannot start " + command + ": " + child.error());
  impl_->child = std::move(*child);
  impl_->out = impl_->child->take_stdout();
  impl_->in = impl_->child->take_stdin();
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The newline must have arrived too: a read that ends in the middle of "LISTENING 8080\n" could
  // otherwise give port 80.
  auto has_port = [&] {
    auto at = text.find("LISTENING ");
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  };
  while (!has_port()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{impl_->out, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("no port from " + command);
    char buf[256];
    auto n = ::read(impl_->out, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("server ended: " + command);
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto at = text.find("LISTENING ");
  if (at == std::string::npos) throw std::runtime_error("unexpected output: " + text);
  // Ten is the length of "LISTENING "; stoi stops at the newline.
  port_ = std::stoi(text.substr(at + 10));
}

HttpServer::~HttpServer() {
  ::close(impl_->out);
  ::close(impl_->in);
  delete impl_;  // ends and reaps the process group
}

pid_t HttpServer::pid() const { return impl_->child->pid(); }

}  // namespace cv::mcp::test
