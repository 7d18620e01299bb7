#include <cv/gateway/api/rest_ws_client.hpp>

#include <utility>

namespace cv::api {

RestWsClient::RestWsClient(std::string connection_id, cv::async::Sender<std::string> queue)
    : connection_id_(std::move(connection_id)), queue_(std::move(queue)) {}

cv::async::Task<std::expected<void, std::string>> RestWsClient::send_message(cv::json::Value message) {
  // The gateway's one writer: relayed notifications come out exactly like replies.
  std::string text = cv::json::dump(message);
  // A clone per send keeps concurrent senders (replies and the relay) independent.
  cv::async::Sender<std::string> tx = queue_;
  const bool queued = co_await tx.send(std::move(text));
  if (!queued) co_return std::unexpected(std::string("Failed to send message: channel closed"));
  co_return std::expected<void, std::string>{};
}

}  // namespace cv::api
