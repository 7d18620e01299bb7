#pragma once
// The loopback callback of one browser sign-in: a small HTTP server on 127.0.0.1 with the one route
// GET /oauth/callback, which turns the redirect's query into the callback URL (or a failure message) for
// the waiting sign-in.
#include <cv/async/channel.hpp>
#include <cv/async/mutex.hpp>
#include <cv/async/task.hpp>
#include <cv/types/gateway_error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cv::http {
class LoopbackServer;
}

namespace cv::oauth {

inline constexpr std::chrono::milliseconds kCallbackWait = std::chrono::seconds(120);

struct CallbackResult {
  bool success = false;
  std::string text;  // the callback URL, or the failure message
};

// Shared by the sign-in that waits and the server that receives the redirect.
class CallbackState {
 public:
  // With `expected_state`, a callback whose "state" differs is answered with the failure page and
  // otherwise ignored: it neither completes nor ends the sign-in.
  explicit CallbackState(std::string redirect_uri, std::optional<std::string> expected_state = std::nullopt);

  const std::string& redirect_uri() const { return redirect_uri_; }
  const std::optional<std::string>& expected_state() const { return expected_state_; }

  // The first result wins; later ones are dropped without a second wake-up.
  cv::async::Task<void> complete(CallbackResult result);
  // The result that has come, or the next one within `limit`. A failure is GatewayError::Auth with its
  // message; no result in time is GatewayError::Timeout.
  cv::async::Task<cv::Result<std::string>> wait(std::chrono::milliseconds limit = kCallbackWait);

 private:
  std::string redirect_uri_;
  std::optional<std::string> expected_state_;
  cv::async::Mutex result_lock_;
  std::optional<CallbackResult> result_slot_;
  cv::async::Sender<bool> wake_tx_;
  cv::async::Receiver<bool> wake_rx_;
};

// The listening socket of one sign-in's callback, on 127.0.0.1. It is bound before its port goes into the
// redirect URI and stays bound until the server that serves on it stops, so no other program can take
// the port in between.
struct CallbackListener {
  std::shared_ptr<cv::http::LoopbackServer> socket;
  std::uint16_t port = 0;
};

// The handles of a running callback server.
struct CallbackServer {
  struct Control;
  std::shared_ptr<Control> control;

  // Asks the server to stop without waiting: the listener closes and open requests are cancelled.
  void request_stop() const;
};

// Prepares the server and starts its task, which serves on the listener. An accept failure is logged and
// completes `state` with "OAuth callback server stopped: {}".
cv::async::Task<cv::Result<CallbackServer>> start_callback_server(CallbackListener listener,
                                                                 std::shared_ptr<CallbackState> state);

// Stops the server and waits up to 5 seconds for its task to end.
cv::async::Task<void> stop_callback_server(CallbackServer server);

}  // namespace cv::oauth
