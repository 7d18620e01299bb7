#include <cv/gateway/api/gateway_ws.hpp>

#include "websocket.hpp"

#include <cv/async/channel.hpp>
#include <cv/async/timeout.hpp>
#include <cv/gateway/proxy/manager.hpp>
#include <cv/json/json.hpp>
#include <cv/log/log.hpp>

#include <sys/random.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>

namespace cv::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "system:rest_server";

std::string parse_error_reply(const std::string& fault) {
  json::Value reply = {{"error", {{"code", -32700}, {"data", fault}, {"message", "Parse error"}}},
                       {"id", nullptr},
                       {"jsonrpc", "2.0"}};
  return json::dump(reply);
}

std::string internal_error_reply(const json::Value& id) {
  json::Value reply = {{"error", {{"code", -32603}, {"message", "Internal error"}}}, {"id", id}, {"jsonrpc", "2.0"}};
  return json::dump(reply);
}

void log_client_message(const json::Value& msg) {
  std::string client = "unknown_connector";
  std::string level = "info";
  std::string text;
  if (auto p = msg.find("params"); p != msg.end() && p->is_object()) {
    if (auto c = p->find("clientId"); c != p->end() && c->is_string()) client = c->get<std::string>();
    if (auto l = p->find("level"); l != p->end() && l->is_string()) level = l->get<std::string>();
    if (auto m = p->find("message"); m != p->end() && m->is_string()) text = m->get<std::string>();
  }
  log::Level record = log::Level::Info;
  if (level == "error") record = log::Level::Error;
  else if (level == "warn") record = log::Level::Warn;
  else if (level == "debug") record = log::Level::Debug;
  log::write(record, "client:" + client, "{}", text);
}

bool is_log_message(const json::Value& msg) {
  if (!msg.is_object()) return false;
  auto m = msg.find("method");
  return m != msg.end() && m->is_string() && m->get_ref<const std::string&>() == "log/message";
}

// How long a connector that closed gracefully is given to take the replies already queued for it.
constexpr std::chrono::seconds kCloseFlushLimit{2};

// An empty text never leaves as a message (every message is JSON); in the queue it asks the writer to
// answer the connector's close after the frames ahead of it.
const std::string kCloseMarker;

struct WriterState {
  std::atomic<bool> stopped{false};
  std::string close_payload;  // the status code of the connector's close, echoed in the answer
  asio::cancellation_signal stop;
};

// Drains the connection's queue onto the socket, one whole frame at a time, until the queue ends,
// a write fails or the clean-up stops it. Its end closes the queue, so producers see "channel closed".
cv::async::Task<void> run_writer(std::shared_ptr<ws::Connection> socket, cv::async::Receiver<std::string> rx,
                                 std::string id, std::shared_ptr<WriterState> state,
                                 cv::async::Sender<bool> done) {
  try {
    while (!state->stopped.load()) {
      auto frame = co_await rx.receive();
      if (!frame || state->stopped.load()) break;
      if (frame->empty()) {
        (void)co_await socket->write_close(state->close_payload);
        break;
      }
      if (auto ec = co_await socket->write_text(*frame)) {
        log::error(kTarget, "Error sending WebSocket message for client {}: {}", id, ec.message());
        break;
      }
    }
  } catch (...) {
    // Aborted by the clean-up.
  }
  rx.close();
  done.try_send(true);
}

}  // namespace

std::string new_connection_id() {
  std::uint64_t n = 0;
  // The kernel's CSPRNG; a short read happens only on a signal, so retry.
  while (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
  }
  return "rest-ws-" + std::to_string(n);
}

GatewayProxy::GatewayProxy(std::shared_ptr<proxy::ProxyManager> proxy_manager)
    : clients_(std::make_shared<Clients>()), proxy_manager_(std::move(proxy_manager)) {}

cv::async::Task<std::size_t> GatewayProxy::connection_count() const {
  auto clients = clients_;
  auto guard = co_await clients->mutex.lock();
  co_return clients->map.size();
}

cv::async::Task<void> GatewayProxy::handle_ws_connection(std::shared_ptr<ws::Connection> socket,
                                                         std::map<std::string, std::string> query) const {
  // Own copies: the caller's GatewayProxy may be a temporary.
  auto clients = clients_;
  auto manager = proxy_manager_;
  auto ex = co_await asio::this_coro::executor;

  const std::string id = new_connection_id();
  log::info(kTarget, "New WebSocket connection: {}", id);

  std::map<std::string, json::Value> query_map;
  for (auto& [name, value] : query) query_map.emplace(name, json::Value(value));

  auto [tx, rx] = cv::async::make_channel<std::string>(ex, RestWsClient::kQueueCapacity);
  {
    auto guard = co_await clients->mutex.lock();
    clients->map.insert_or_assign(id, std::make_shared<RestWsClient>(id, tx));
    log::info(kTarget, "Registered WebSocket client: {} (total: {})", id, clients->map.size());
  }

  // The writer runs on this connection's strand, beside the read loop.
  auto writer = std::make_shared<WriterState>();
  auto [done_tx, done_rx] = cv::async::make_channel<bool>(ex, 1);
  asio::co_spawn(ex, run_writer(socket, std::move(rx), id, writer, std::move(done_tx)),
                 asio::bind_cancellation_slot(writer->stop.slot(), [writer](std::exception_ptr) {}));
  bool closed_by_client = false;

  auto queue = [&](std::string text) -> cv::async::Task<bool> { co_return co_await tx.send(std::move(text)); };

  try {
    for (bool open = true; open;) {
      ws::Incoming frame = co_await socket->read();
      switch (frame.kind) {
        case ws::Incoming::Kind::Binary:
          log::info(kTarget, "Received binary message from WebSocket client {}", id);
          continue;
        case ws::Incoming::Kind::Close:
          log::info(kTarget, "WebSocket connection closed by client: {}", id);
          writer->close_payload = std::move(frame.data);
          closed_by_client = true;
          open = false;
          continue;
        case ws::Incoming::Kind::Error:
          log::error(kTarget, "WebSocket error for client {}: {}", id, frame.error);
          open = false;
          continue;
        case ws::Incoming::Kind::End:
          open = false;
          continue;
        case ws::Incoming::Kind::Text:
          break;
      }

      auto parsed = json::parse(frame.data);
      frame.data = std::string();  // the text is not needed past parsing
      if (!parsed) {
        const std::string fault = parsed.error().to_string();
        log::warn(kTarget, "Invalid message format: {}", fault);
        if (!co_await queue(parse_error_reply(fault))) {
          log::error(kTarget, "Failed to send error response: {}", "channel closed");
          break;
        }
        continue;
      }
      json::Value message = std::move(*parsed);
      log::info(kTarget, "Received message from WebSocket client {}", id);

      if (is_log_message(message)) {
        log_client_message(message);
        continue;
      }

      std::shared_ptr<RestWsClient> client;
      {
        auto guard = co_await clients->mutex.lock();
        if (auto it = clients->map.find(id); it != clients->map.end()) {
          client = it->second;
        } else {
          log::warn(kTarget, "Client {} not found in clients map", id);
        }
      }
      if (!client) break;

      // Handled while watching the socket: a connector that vanishes mid-request must not leave the
      // request, and with it the connection's upstream processes, running without end.
      auto abandon = std::make_shared<asio::cancellation_signal>();
      auto watch = std::make_shared<ws::Connection::HangupWatch>(
          ex, [abandon] { abandon->emit(asio::cancellation_type::terminal); });
      socket->watch_hangup(watch);
      // A stop of the whole server reaches the request the same way.
      auto outer = (co_await asio::this_coro::cancellation_state).slot();
      if (outer.is_connected()) outer.assign([abandon](asio::cancellation_type t) { abandon->emit(t); });
      cv::Result<std::optional<json::Value>> result = std::optional<json::Value>{};
      bool peer_gone = false;
      // Only the id is needed past the hand-over: the message itself moves on rather than being copied.
      std::optional<json::Value> message_id;
      if (message.is_object()) {
        if (auto it = message.find("id"); it != message.end()) message_id = *it;
      }
      try {
        result = co_await asio::co_spawn(ex, manager->handle_message(std::move(message), query_map, client),
                                         asio::bind_cancellation_slot(abandon->slot(), asio::use_awaitable));
      } catch (...) {
        if (outer.is_connected()) outer.clear();
        if (watch->active) throw;  // not the hang-up: the server is stopping
        peer_gone = true;
      }
      if (outer.is_connected()) outer.clear();
      watch->disarm();
      client.reset();
      if (peer_gone) break;  // the peer has gone; the clean-up ends the request's work
      if (result && *result) {
        log::info(kTarget, "Sending response to WebSocket client {}", id);
        std::string text = json::dump(**result);
        if (!co_await queue(std::move(text))) {
          log::error(kTarget, "Failed to send response: {}", "channel closed");
          break;
        }
      } else if (result) {
        log::info(kTarget, "No response needed for WebSocket client {}", id);
      } else {
        log::error(kTarget, "Error handling message: {}", result.error().display());
        if (message_id) {
          auto reply = internal_error_reply(*message_id);
          if (!co_await queue(std::move(reply))) {
            log::error(kTarget, "Failed to send error response: {}", "channel closed");
            break;
          }
        }
      }
    }
  } catch (...) {
    // Cancelled (the server is stopping) or an unexpected fault: the clean-up below runs either way.
  }

  // Clean-up runs in full however the loop ended, also after a cancellation.
  co_await asio::this_coro::reset_cancellation_state();
  try {
    {
      auto guard = co_await clients->mutex.lock();
      clients->map.erase(id);
      log::info(kTarget, "Removed WebSocket client: {} (remaining: {})", id, clients->map.size());
    }
    if (closed_by_client) {
      // A graceful close: the replies queued before it still reach the connector, then the answer
      // to its close; bounded, since a connector may close without reading.
      auto flush = [&]() -> cv::async::Task<void> {
        if (co_await tx.send(kCloseMarker)) (void)co_await done_rx.receive();
      };
      (void)co_await cv::async::with_timeout(flush(), kCloseFlushLimit);
    }
    writer->stopped.store(true);
    writer->stop.emit(asio::cancellation_type::terminal);
    log::info(kTarget, "WebSocket connection closed: {}", id);
    co_await manager->remove_proxy_for_client(id);
    log::info(kTarget, "Removed proxy for WebSocket client: {}", id);
  } catch (...) {
  }
}

}  // namespace cv::api
