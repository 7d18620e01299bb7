#include "ws_session.hpp"

#include "websocket.hpp"

#include <cv/async/timeout.hpp>
#include <cv/gateway/proxy/manager.hpp>
#include <cv/log/log.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <utility>

// Each coroutine call is made in a local and then awaited: g++ 12 mishandles the argument temporaries
// of a call written inside a co_await expression.

namespace cv::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "system:rest_server";

// How long a connector that closed gracefully is given to take the replies already queued for it.
constexpr std::chrono::seconds kCloseFlushLimit{2};

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// What a failed queueing names in its record.
constexpr std::string_view kResponse = "response";
constexpr std::string_view kErrorResponse = "error response";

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

bool is_log_message(const json::Value& msg) {
  if (!msg.is_object()) return false;
  auto m = msg.find("method");
  return m != msg.end() && m->is_string() && m->get_ref<const std::string&>() == "log/message";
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

// The value of the message's "id" member, if it is an object that has one.
std::optional<json::Value> id_of(const json::Value& message) {
  if (!message.is_object()) return std::nullopt;
  if (auto it = message.find("id"); it != message.end()) return *it;
  return std::nullopt;
}

}  // namespace

// ---- The writer ----

struct WsWriter::State {
  bool stopped = false;
  std::string close_payload;  // the status code of the connector's close, echoed in the answer
  asio::cancellation_signal stop;
};

namespace {

// An empty text never leaves as a message (every message is JSON); in the outbox it asks the writer
// to answer the connector's close after the frames ahead of it.
bool is_close_marker(const std::string& frame) { return frame.empty(); }

// The writer's loop. It owns the outbox's receiving end and `alive`, so its end, however it comes,
// closes the outbox and tells finish() that the writer is done.
cv::async::Task<void> drain(std::shared_ptr<ws::Connection> socket, cv::async::Receiver<std::string> outbox,
                            std::string id, std::shared_ptr<WsWriter::State> state,
                            [[maybe_unused]] cv::async::Sender<bool> alive) {
  while (auto frame = co_await outbox.receive()) {
    if (state->stopped) co_return;
    if (is_close_marker(*frame)) {
      (void)co_await socket->write_close(state->close_payload);
      co_return;
    }
    if (auto ec = co_await socket->write_text(*frame)) {
      log::error(kTarget, "Error sending WebSocket message for client {}: {}", id, ec.message());
      co_return;
    }
  }
}

}  // namespace

WsWriter::WsWriter(std::shared_ptr<ws::Connection> socket, std::string id)
    : socket_(std::move(socket)), id_(std::move(id)), state_(std::make_shared<State>()) {}

void WsWriter::start(cv::async::Executor executor, cv::async::Receiver<std::string> outbox) {
  auto [alive, ended] = cv::async::make_channel<bool>(executor, 1);
  ended_ = std::move(ended);
  // The stop arrives as a cancellation; the handler keeps the signal alive for as long as the loop runs.
  asio::co_spawn(executor, drain(socket_, std::move(outbox), id_, state_, std::move(alive)),
                 asio::bind_cancellation_slot(state_->stop.slot(), [state = state_](std::exception_ptr) {}));
}

cv::async::Task<void> WsWriter::flush(cv::async::Sender<std::string>& outbox) {
  auto sending = outbox.send(std::string());
  if (co_await std::move(sending)) (void)co_await ended_.receive();
}

cv::async::Task<void> WsWriter::finish(cv::async::Sender<std::string>& outbox, std::string close_payload) {
  state_->close_payload = std::move(close_payload);
  auto flushing = flush(outbox);
  (void)co_await cv::async::with_timeout(std::move(flushing), kCloseFlushLimit);
}

void WsWriter::stop() {
  state_->stopped = true;
  state_->stop.emit(asio::cancellation_type::terminal);
}

// ---- The session ----

WsSession::WsSession(std::shared_ptr<ws::Connection> socket, std::map<std::string, std::string> query,
                     std::shared_ptr<ConnectionMap> clients, std::shared_ptr<proxy::ProxyManager> manager)
    : id_(new_connection_id()),
      socket_(std::move(socket)),
      clients_(std::move(clients)),
      manager_(std::move(manager)),
      writer_(socket_, id_) {
  log::info(kTarget, "New WebSocket connection: {}", id_);
  // The proxy engine reads each parameter as a JSON string value.
  for (auto& [name, value] : query) query_.emplace(name, json::Value(std::move(value)));
}

cv::async::Task<void> WsSession::run() {
  auto ex = co_await asio::this_coro::executor;
  // The loop's end, a cancellation included, comes back as a value; the clean-up runs however it ended.
  auto serving = serve();
  auto [ended] = co_await asio::co_spawn(ex, std::move(serving), kAsTuple);
  (void)ended;
  // A stop of the server that arrives now must not cut the clean-up short: it is bounded anyway.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await clean_up();
}

cv::async::Task<void> WsSession::serve() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = cv::async::make_channel<std::string>(ex, RestWsClient::kQueueCapacity);
  outbox_ = tx;
  clients_->add(std::make_shared<RestWsClient>(id_, std::move(tx)));
  writer_.start(ex, std::move(rx));

  for (;;) {
    ws::Incoming frame = co_await socket_->read();
    switch (frame.kind) {
      case ws::Incoming::Kind::Text: {
        auto handling = on_text(std::move(frame.data));
        if (co_await std::move(handling) == Next::Stop) co_return;
        break;
      }
      case ws::Incoming::Kind::Binary:
        log::info(kTarget, "Received binary message from WebSocket client {}", id_);
        break;
      case ws::Incoming::Kind::Close:
        log::info(kTarget, "WebSocket connection closed by client: {}", id_);
        close_payload_ = std::move(frame.data);
        co_return;
      case ws::Incoming::Kind::Error:
        log::error(kTarget, "WebSocket error for client {}: {}", id_, frame.error);
        co_return;
      case ws::Incoming::Kind::End:
        co_return;
    }
  }
}

cv::async::Task<WsSession::Next> WsSession::on_text(std::string text) {
  auto parsed = json::parse(text);
  std::string().swap(text);  // the text is not needed past parsing
  if (!parsed) {
    const std::string fault = parsed.error().to_string();
    log::warn(kTarget, "Invalid message format: {}", fault);
    auto queueing = queue(parse_error_reply(fault), kErrorResponse);
    co_return co_await std::move(queueing);
  }
  log::info(kTarget, "Received message from WebSocket client {}", id_);
  if (is_log_message(*parsed)) {
    log_client_message(*parsed);
    co_return Next::Read;
  }
  auto forwarding = forward(std::move(*parsed));
  co_return co_await std::move(forwarding);
}

cv::async::Task<WsSession::Next> WsSession::forward(json::Value message) {
  auto client = clients_->find(id_);
  if (!client) co_return Next::Stop;
  // Only the id is needed past the hand-over: the message itself moves on rather than being copied.
  const std::optional<json::Value> message_id = id_of(message);
  auto answering = answer_unless_gone(std::move(message), std::move(client));
  auto answered = co_await std::move(answering);
  if (!answered) {
    // The clean-up ends the request's work, and answers a close that came meanwhile.
    if (auto code = socket_->left_with_close()) close_payload_ = std::move(*code);
    co_return Next::Stop;
  }
  Reply& reply = *answered;
  if (!reply) {
    log::error(kTarget, "Error handling message: {}", reply.error().display());
    if (!message_id) co_return Next::Read;
    auto queueing = queue(internal_error_reply(*message_id), kErrorResponse);
    co_return co_await std::move(queueing);
  }
  if (!*reply) {
    log::info(kTarget, "No response needed for WebSocket client {}", id_);
    co_return Next::Read;
  }
  log::info(kTarget, "Sending response to WebSocket client {}", id_);
  auto queueing = queue(json::dump(**reply), kResponse);
  co_return co_await std::move(queueing);
}

// The proxy engine's answer, unless the connector hangs up first: a connector that vanishes
// mid-request must not leave the request, and with it the connection's upstream processes, running
// without end. Nothing when the connector left first or the server is stopping.
cv::async::Task<std::optional<WsSession::Reply>> WsSession::answer_unless_gone(json::Value message,
                                                                               std::shared_ptr<RestWsClient> client) {
  auto ex = co_await asio::this_coro::executor;
  auto handling = manager_->handle_message(std::move(message), query_, std::move(client));
  // The hang-up and a stop of the server both end the handling as a cancellation. The handling runs in
  // this call's own stack of coroutines and the hang-up is seen by the read that brings the next frame,
  // so an ordinary call hands nothing over and arms nothing.
  asio::cancellation_signal stop;
  bool gone = false;
  if (!socket_->watch_hangup([&] {
        gone = true;
        stop.emit(asio::cancellation_type::terminal);
      }))
    co_return std::nullopt;
  asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
  own.slot().assign([&stop](asio::cancellation_type type) { stop.emit(type); });
  // Both refer to this frame: however it ends, they end first.
  struct Unwatch {
    ws::Connection& socket;
    asio::cancellation_slot slot;
    ~Unwatch() {
      slot.clear();
      socket.unwatch_hangup();
    }
  } unwatch{*socket_, own.slot()};
  auto answered = asio::co_spawn(ex, std::move(handling), asio::bind_cancellation_slot(stop.slot(), kAsTuple));
  auto [failed, reply] = co_await std::move(answered);
  if (gone || failed) co_return std::nullopt;
  co_return std::move(reply);
}

cv::async::Task<WsSession::Next> WsSession::queue(std::string text, std::string_view what) {
  auto sending = outbox_.send(std::move(text));
  if (co_await std::move(sending)) co_return Next::Read;
  log::error(kTarget, "Failed to send {}: {}", what, "channel closed");
  co_return Next::Stop;
}

cv::async::Task<void> WsSession::clean_up() {
  clients_->remove(id_);
  if (close_payload_) {
    auto finishing = writer_.finish(outbox_, std::move(*close_payload_));
    co_await std::move(finishing);
  }
  writer_.stop();
  log::info(kTarget, "WebSocket connection closed: {}", id_);
  auto removing = manager_->remove_proxy_for_client(id_);
  co_await std::move(removing);
  log::info(kTarget, "Removed proxy for WebSocket client: {}", id_);
}

}  // namespace cv::api
