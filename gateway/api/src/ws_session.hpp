#pragma once
// One connector connection, in the manner of a Beast WebSocket session: a read loop that handles one
// message at a time, one writer that drains the connection's outbox (one write in flight), and one
// clean-up however the loop ended. Everything of a session runs on the connection's strand.
#include <cv/async/channel.hpp>
#include <cv/async/task.hpp>
#include <cv/gateway/api/gateway_ws.hpp>
#include <cv/json/json.hpp>
#include <cv/types/gateway_error.hpp>

#include <boost/asio/cancellation_signal.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv::api {

// The one writer of a connection. It takes the frames from the outbox in order and writes each whole
// before it takes the next. Its end (a failed write, the outbox ended, stop()) closes the outbox, so
// every producer sees "channel closed" from then on.
class WsWriter {
 public:
  WsWriter(std::shared_ptr<ws::Connection> socket, std::string id);
  WsWriter(const WsWriter&) = delete;
  WsWriter& operator=(const WsWriter&) = delete;

  // Starts draining `outbox` on `executor`.
  void start(cv::async::Executor executor, cv::async::Receiver<std::string> outbox);
  // After the connector's close: the frames queued before it still go out, then the answer to its
  // close; bounded in time, since a connector may close without reading.
  cv::async::Task<void> finish(cv::async::Sender<std::string>& outbox, std::string close_payload);
  // Ends the writer; frames still queued are discarded.
  void stop();

  struct State;

 private:
  cv::async::Task<void> flush(cv::async::Sender<std::string>& outbox);

  std::shared_ptr<ws::Connection> socket_;
  std::string id_;
  std::shared_ptr<State> state_;
  cv::async::Receiver<bool> ended_;  // sees its end when the writer has ended
};

class WsSession {
 public:
  WsSession(std::shared_ptr<ws::Connection> socket, std::map<std::string, std::string> query,
            std::shared_ptr<ConnectionMap> clients, std::shared_ptr<proxy::ProxyManager> manager);
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Registration, the read loop and the clean-up; returns once the clean-up is done. Never fails:
  // a cancellation (the server stopping) ends the read loop like any other ending.
  cv::async::Task<void> run();

 private:
  enum class Next { Read, Stop };
  using Reply = cv::Result<std::optional<cv::json::Value>>;

  cv::async::Task<void> serve();
  cv::async::Task<Next> on_text(std::string text);
  cv::async::Task<Next> forward(cv::json::Value message);
  cv::async::Task<std::optional<Reply>> answer_unless_gone(cv::json::Value message,
                                                           std::shared_ptr<RestWsClient> client);
  // Queues `text` through the read loop's own handle; `what` names it in the record of a failure.
  cv::async::Task<Next> queue(std::string text, std::string_view what);
  cv::async::Task<void> clean_up();

  const std::string id_;
  std::shared_ptr<ws::Connection> socket_;
  std::map<std::string, cv::json::Value> query_;
  std::shared_ptr<ConnectionMap> clients_;
  std::shared_ptr<proxy::ProxyManager> manager_;
  cv::async::Sender<std::string> outbox_;     // the read loop's own sending handle
  WsWriter writer_;
  std::optional<std::string> close_payload_;  // the status of the connector's Close frame, once it came
};

}  // namespace cv::api
