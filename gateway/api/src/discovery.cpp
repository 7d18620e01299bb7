#include <cv/gateway/api/gateway.hpp>

#include <cv/async/channel.hpp>
#include <cv/async/timeout.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/proxy/server.hpp>
#include <cv/log/log.hpp>
#include <cv/util/clock.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cv::api {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "system:api";
// How long an abandoned discovery may take to unwind before the time-out is reported regardless.
constexpr std::chrono::seconds kAbandonGrace{5};
}  // namespace

cv::async::Task<cv::Result<DiscoveredOnServer>> CorvallenGateway::perform_discovery(
    std::shared_ptr<const CorvallenGateway> self, ServerFormData form) {
  ServerRecord record;
  record.id = "discovery-test";
  record.name = form.name;
  record.transport = form.transport;
  record.created_at = record.updated_at = std::floor(cv::util::now_ms());
  record.command = form.command;
  record.env = form.env;
  record.url = form.url;
  record.description = form.description;
  record.discovered = form.discovered;
  record.template_key = form.template_key;

  // Owned by this frame: abandoning the task releases it, which ends the child process or session.
  // Nobody relays a discovery's notifications; a chatty server must not stall its own listings.
  proxy::ConnectOptions options;
  options.discard_notifications = true;
  options.sign_in = self->sign_in_;
  auto connection = std::make_shared<proxy::ServerConnection>(std::move(record), self->db_, std::move(options));

  log::info(kTarget, "Connecting to server - will auto-detect if OAuth is required");
  if (auto connected = co_await connection->connect(); !connected) {
    co_return cv::Unexpected(GatewayError::connection("Failed to connect to server: " + connected.error().display()));
  }
  log::info(kTarget, "Connection successful - OAuth authentication handled automatically if needed");

  auto found = co_await connection->discover();
  if (!found) {
    co_return cv::Unexpected(GatewayError::discovery("Failed to discover resources: " + found.error().display()));
  }
  const std::string payload =
      fmt::format("Discovered {} tools, {} prompts, {} resources, and {} resource templates", found->tools.size(),
                  found->prompts.size(), found->resources.size(), found->resource_templates.size());
  // A failed write is logged by the store; the discovery stands.
  (void)co_await self->db_->add_system_event(EventSource::Gateway, "server.discovered", payload);
  co_return std::move(*found);
}

cv::async::Task<cv::Result<DiscoveredOnServer>> CorvallenGateway::discover_with_limit(
    std::shared_ptr<const CorvallenGateway> self, ServerFormData form, std::chrono::milliseconds limit) {
  // The discovery runs as a task of its own, so that the limit holds even if some wait inside it is
  // slow to honour cancellation: on expiry it is cancelled (its connection, child process and waits end
  // with it) and given a short grace to unwind, and the time-out is reported either way.
  // The limit counts from here: the task may run up to its first wait before this call goes on, and the
  // handshake's own limit of the same length, started in there, must not end first.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto [done_tx, done_rx] = cv::async::make_channel<cv::Result<DiscoveredOnServer>>(ex, 1);
  auto abandon = std::make_shared<asio::cancellation_signal>();
  auto run = [](std::shared_ptr<const CorvallenGateway> gw, ServerFormData f,
                cv::async::Sender<cv::Result<DiscoveredOnServer>> tx) -> cv::async::Task<void> {
    try {
      tx.try_send(co_await perform_discovery(std::move(gw), std::move(f)));
    } catch (...) {
      // Abandoned: the receiver has stopped waiting.
    }
  };
  asio::co_spawn(strand, run(self, std::move(form), std::move(done_tx)),
                 asio::bind_cancellation_slot(abandon->slot(), [abandon](std::exception_ptr) {}));

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto outcome = co_await cv::async::with_timeout(done_rx.receive(), std::max(left, std::chrono::milliseconds(0)));
  if (outcome && *outcome) co_return std::move(**outcome);
  // A discovery that succeeded as the deadline passed counts as done. A failure at that moment is most
  // often the handshake's own limit of the same length, so the caller hears of the time-out.
  if (auto late = done_rx.try_receive(); late && late->has_value()) co_return std::move(*late);

  asio::post(strand, [abandon] { abandon->emit(asio::cancellation_type::terminal); });
  (void)co_await cv::async::with_timeout(done_rx.receive(), kAbandonGrace);

  const std::string message = fmt::format("Discovery timed out after {} seconds",
                                          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  log::error(kTarget, "{}", message);
  (void)co_await self->db_->add_system_event(EventSource::Gateway, "server.discovery.timeout", message);
  co_return cv::Unexpected(GatewayError::timeout(message));
}

}  // namespace cv::api
