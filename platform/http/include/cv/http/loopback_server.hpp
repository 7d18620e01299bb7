#pragma once
// A small server on a loopback address for the program's own listeners (the local API, the OAuth
// redirect). It owns accepting and stopping; the owner's handler reads and answers each connection.
#include <cv/async/task.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace cv::http {

class LoopbackServer {
  struct State;

 public:
  using Handler = std::function<cv::async::Task<void>(boost::asio::ip::tcp::socket)>;

  // Opens, binds and listens on `ip`:`port` (0: a free port). Errors: the reason alone, such as
  // "invalid address x: ..." or "Address already in use".
  static std::expected<LoopbackServer, std::string> bind(cv::async::Executor ex, const std::string& ip,
                                                         std::uint16_t port);

  std::uint16_t port() const;

  // Accepts until stop() or a cancellation of this task, each connection on a loop of the runtime (on a
  // strand of its own); then cancels the connections still open and completes once the last has ended.
  // Fails with the reason when accepting fails for good; a shortage of descriptors only pauses it.
  cv::async::Task<std::expected<void, std::string>> run(Handler handler) const;

  // From any thread, also before run().
  void stop() const;

 private:
  explicit LoopbackServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace cv::http
