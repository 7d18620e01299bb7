#include <cv/gateway/proxy/discovery.hpp>

namespace cv::proxy {

cv::async::Task<std::expected<cv::DiscoveredOnServer, DiscoveryFailure>> discover_server(
    cv::ServerRecord record, std::shared_ptr<cv::db::CorvallenGatewayDB> store, ConnectOptions options) {
  // Nobody relays a discovery connection's notifications: they are dropped from the handshake on, so they
  // can never fill the handler's channel and stall the listings.
  options.discard_notifications = true;
  ServerConnection connection(std::move(record), std::move(store), std::move(options));
  auto connected = co_await connection.connect();
  if (!connected) co_return std::unexpected(DiscoveryFailure{DiscoveryFailure::Stage::Connect, std::move(connected.error())});
  auto found = co_await connection.discover();
  if (!found) co_return std::unexpected(DiscoveryFailure{DiscoveryFailure::Stage::List, std::move(found.error())});
  co_return std::move(*found);
}

}  // namespace cv::proxy
