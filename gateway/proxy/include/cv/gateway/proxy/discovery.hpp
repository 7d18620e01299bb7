#pragma once
// Discovery of one server described by an unsaved form: a temporary connection that is connected, listed
// and released. Its notifications are drained and dropped for the whole life of the connection, so a
// server that sends more than the handler's channel holds still answers its listings.
#include <cv/gateway/proxy/server.hpp>

#include <expected>
#include <memory>

namespace cv::proxy {

struct DiscoveryFailure {
  enum class Stage { Connect, List };
  Stage stage;
  cv::GatewayError error;  // as connect() or discover() gave it
};

// Connects (OAuth sign-in included), discovers, then ends the connection (and its child process) before
// returning. The caller bounds the whole call and wraps the error by its stage.
cv::async::Task<std::expected<cv::DiscoveredOnServer, DiscoveryFailure>> discover_server(
    cv::ServerRecord record, std::shared_ptr<cv::db::CorvallenGatewayDB> store, ConnectOptions options = {});

}  // namespace cv::proxy
