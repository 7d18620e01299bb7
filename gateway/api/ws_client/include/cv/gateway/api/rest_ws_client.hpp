#pragma once
// The sending side of one connector WebSocket connection. The writer task of the
// connection drains the queue behind `Sender`; this object only fills it.
#include <cv/async/channel.hpp>
#include <cv/async/task.hpp>
#include <cv/gateway/proxy/connector_client.hpp>
#include <cv/json/json.hpp>

#include <cstddef>
#include <expected>
#include <string>

namespace cv::api {

class RestWsClient final : public cv::proxy::ConnectorClient {
 public:
  // Capacity of a connection's outgoing queue (the writer sends one at a time).
  static constexpr std::size_t kQueueCapacity = 32;

  RestWsClient(std::string connection_id, cv::async::Sender<std::string> queue);

  // "rest-ws-" and a random unsigned 64-bit number; unique among open connections.
  const std::string& connection_id() const override { return connection_id_; }

  // Writes `message` with the gateway's compact writer (members in the order the value holds them)
  // and queues it, waiting while the queue is full. Error: "Failed to send message: channel closed"
  // once the writer has gone.
  cv::async::Task<std::expected<void, std::string>> send_message(cv::json::Value message) override;

 private:
  std::string connection_id_;
  cv::async::Sender<std::string> queue_;
};

}  // namespace cv::api
