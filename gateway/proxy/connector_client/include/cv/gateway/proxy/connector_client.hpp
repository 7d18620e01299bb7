#pragma once
// The sending side of one connector connection, as the proxy engine needs it. The engine owns this
// interface; the connector endpoint of the API layer implements it.
#include <cv/async/task.hpp>
#include <cv/json/json.hpp>

#include <expected>
#include <string>

namespace cv::proxy {

class ConnectorClient {
 public:
  virtual ~ConnectorClient() = default;

  // Names the connection; the key of its proxy.
  virtual const std::string& connection_id() const = 0;

  // Queues one message for the connector, waiting while its queue is full. Error: a text saying why
  // it cannot be sent (the connection's writer has gone).
  virtual cv::async::Task<std::expected<void, std::string>> send_message(cv::json::Value message) = 0;
};

}  // namespace cv::proxy
