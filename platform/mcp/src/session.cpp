/*
 * Matches answers arriving from a transport to the coroutines waiting for them, over JSON-RPC 2.0.
 * A request stores the sending end of a one-slot channel under a fresh id, sends its message and
 * waits on the receiving end; one reader coroutine takes messages off the transport and routes
 * each to a waiting request, to the handler or back to the server as a reply. The shared state is
 * co-owned by the session, the reader and running requests, so it can outlive the session object.
 * When the reader stops, everything still waiting fails with a closed error.
 */
#include <cv/mcp/session.hpp>

#include <cv/async/channel.hpp>
#include <cv/async/runtime.hpp>
#include <cv/async/task_set.hpp>
#include <cv/log/log.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>

namespace cv::mcp {

using Reply = std::expected<json::Value, Error>;

struct Session::State {
  State(async::Executor ex, std::unique_ptr<Transport> t, std::shared_ptr<ClientHandler> h)
      : transport(std::move(t)), handler(std::move(h)), tasks(ex) {}

  std::unique_ptr<Transport> transport;
  std::shared_ptr<ClientHandler> handler;

  std::mutex lock;
  // Under lock, and only ever counts up, so an id is not used twice within a session and a late
  // answer cannot reach a newer request.
  std::int64_t next_id = 0;
  // Under lock. An entry leaves by being answered, by fail_all or by its request ending, whichever
  // comes first.
  std::unordered_map<std::int64_t, async::Sender<Reply>> pending;
  std::optional<json::Value> init_result;
  // Atomic because close, is_closed and notify touch it without the lock.
  std::atomic<bool> closed{false};
  async::TaskSet tasks;  // the reader

  // Every request still waiting fails: the connection is gone.
  void fail_all(const Error& why) {
    std::unordered_map<std::int64_t, async::Sender<Reply>> waiting;
    {
      // Setting closed and emptying the map under one lock leaves no gap: a request either
      // registered earlier and is failed here, or sees closed and registers nothing.
      std::lock_guard lk(lock);
      closed = true;
      waiting.swap(pending);
    }
    for (auto& [id, tx] : waiting) tx.try_send(std::unexpected(why));
  }

  // Moves the sender out under the lock and sends after releasing it. Since the entry is gone by
  // then, a second answer with the same id finds nothing and is dropped with a log line.
  void deliver(std::int64_t id, Reply reply) {
    async::Sender<Reply> tx;
    {
      std::lock_guard lk(lock);
      auto it = pending.find(id);
      if (it == pending.end()) {
        log::debug("mcp:session", "Answer to unknown request id {}", id);
        return;
      }
      tx = std::move(it->second);
      pending.erase(it);
    }
    tx.try_send(std::move(reply));
  }

  // Sorts by shape: a string method with a non-null id is a server request, a method without one
  // is a notification, and an integer id without a method is an answer. A null id counts as
  // absent, so such a message goes to the handler.
  async::Task<void> dispatch(json::Value msg) {
    if (!msg.is_object()) {
      log::debug("mcp:session", "Ignoring a message that is not an object");
      co_return;
    }
    auto method = msg.find("method");
    auto id = msg.find("id");
    if (method != msg.end() && method->is_string()) {
      json::Value params = msg.contains("params") ? msg["params"] : json::Value();
      if (id != msg.end() && !id->is_null()) {
        // A request from the server: we offer no client features, so only ping has an answer.
        json::Value reply{{"jsonrpc", "2.0"}, {"id", *id}};
        if (method->get_ref<const std::string&>() == "ping")
          reply["result"] = json::Value::object();
        else
          reply["error"] = RpcError{-32601, "Method not found", std::nullopt}.to_json();
        auto sent = co_await transport->send(std::move(reply));
        if (!sent) log::debug("mcp:session", "Failed to answer a server request: {}", sent.error().display());
      } else {
        // Named first: g++ 12 mishandles a temporary built inside a co_await expression.
        auto name = method->get<std::string>();
        co_await handler->on_notification(std::move(name), std::move(params));
      }
      co_return;
    }
    if (id == msg.end() || !id->is_number_integer()) {
      log::debug("mcp:session", "Ignoring a message that is neither request, notification nor answer");
      co_return;
    }
    // Ids above INT64_MAX would turn negative in the signed conversion below; 9223372036854775808
    // is one too large. Ours start at 0 and count up, so nothing can be waiting for it.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) co_return;
    auto key = id->get<std::int64_t>();
    if (auto r = msg.find("result"); r != msg.end()) {
      deliver(key, std::move(*r));
    } else if (auto e = msg.find("error"); e != msg.end()) {
      auto rpc = RpcError::from_json(*e);
      deliver(key, rpc ? Reply(std::unexpected(Error::rpc(std::move(*rpc))))
                       : Reply(std::unexpected(Error::protocol("malformed error object in answer"))));
    } else {
      deliver(key, std::unexpected(Error::protocol("answer without result or error")));
    }
  }
};

namespace {

// Unwraps two layers: an empty outer value means the stream has ended, while an inner error is a
// single unreadable message, which fails at most the request it answers and leaves the loop
// running.
async::Task<void> read_loop(std::shared_ptr<Session::State> st) {
  try {
    for (;;) {
      auto msg = co_await st->transport->receive();
      if (!msg) break;
      if (!*msg) {
        const Unreadable& bad = msg->error();
        if (!bad.answer_to) {
          log::debug("mcp:session", "Skipping a message that is not JSON: {}", bad.fault);
          continue;
        }
        st->deliver(*bad.answer_to, std::unexpected(Error::protocol("unreadable answer: " + bad.fault)));
        continue;
      }
      // Awaited in place, so messages are handled one at a time in arrival order. A handler that
      // awaits a request on this session inside on_notification would wait for an answer that only
      // this loop can read.
      co_await st->dispatch(std::move(**msg));
    }
  } catch (const std::exception& e) {
    log::debug("mcp:session", "Reader stopped: {}", e.what());
  }
  // Reached on end of stream as well as after an exception, including one thrown by the handler,
  // so no request is left waiting for a reader that has gone.
  st->fail_all(Error::closed());
}

// Removes a request's pending entry when the waiting coroutine ends, cancelled or not.
struct PendingGuard {
  std::shared_ptr<Session::State> st;
  std::int64_t id;
  // Takes the lock itself, so it must not be held when the guard goes out of scope. After a
  // delivered answer the entry is already gone and the erase does nothing.
  ~PendingGuard() {
    std::lock_guard lk(st->lock);
    st->pending.erase(id);
  }
};

}  // namespace

async::Task<std::shared_ptr<Session>> Session::start(std::unique_ptr<Transport> transport,
                                                      std::shared_ptr<ClientHandler> handler) {
  auto ex = async::loop_of(co_await boost::asio::this_coro::executor);
  auto st = std::make_shared<State>(ex, std::move(transport), std::move(handler));
  // The reader holds its own reference to the state, which also owns the task set, so the
  // session's destructor has to cancel it through close.
  st->tasks.spawn(read_loop(st));
  co_return std::shared_ptr<Session>(new Session(st));
}

Session::~Session() { close(); }

// The flag goes first so that new requests and notifications are refused while the rest winds
// down. It can run twice, as initialize closes on an unsupported version and the destructor closes
// again, so the transport's close has to tolerate repetition.
void Session::close() {
  state_->closed = true;
  state_->transport->close();
  state_->tasks.cancel_all();
}

bool Session::is_closed() const { return state_->closed; }

std::shared_ptr<ClientHandler> Session::handler() const { return state_->handler; }

std::optional<json::Value> Session::initialize_result() const {
  std::lock_guard lk(state_->lock);
  return state_->init_result;
}

async::Task<std::expected<json::Value, Error>> Session::request(std::string method, json::Value params) {
  auto st = state_;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = async::make_channel<Reply>(ex, 1);
  std::int64_t id;
  {
    std::lock_guard lk(st->lock);
    if (st->closed) co_return std::unexpected(Error::closed());
    id = st->next_id++;
    // Registered before sending, because the answer may be read before the send has resumed this
    // coroutine.
    st->pending.emplace(id, std::move(tx));
  }
  PendingGuard guard{st, id};
  json::Value msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) msg["params"] = std::move(params);
  auto sent = co_await st->transport->send(std::move(msg));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await rx.receive();
  // The outer layer is empty when the channel ended without a reply; the inner one carries the
  // server's result or error.
  if (!reply) co_return std::unexpected(Error::closed());
  co_return std::move(*reply);
}

async::Task<std::expected<void, Error>> Session::notify(std::string method, json::Value params) {
  if (state_->closed) co_return std::unexpected(Error::closed());
  json::Value msg{{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) msg["params"] = std::move(params);
  co_return co_await state_->transport->send(std::move(msg));
}

async::Task<std::expected<json::Value, Error>> Session::initialize() {
  auto st = state_;
  std::string method = "initialize";
  auto params = st->handler->initialize_params();
  auto result = co_await request(std::move(method), std::move(params));
  if (!result) co_return std::unexpected(Error::initialize(std::move(result.error())));
  if (!result->is_object()) co_return std::unexpected(Error::initialize(Error::protocol("initialize result is not an object")));
  auto version = result->find("protocolVersion");
  if (version == result->end() || !version->is_string())
    co_return std::unexpected(Error::initialize(Error::protocol("initialize result without protocolVersion")));
  if (!is_supported_protocol_version(version->get<std::string>())) {
    auto v = version->get<std::string>();
    close();
    co_return std::unexpected(Error::initialize(Error::protocol("unsupported protocol version " + v)));
  }
  if (auto caps = result->find("capabilities"); caps == result->end() || !caps->is_object())
    co_return std::unexpected(Error::initialize(Error::protocol("initialize result without capabilities")));
  // Set before the notification below, so the transport knows the agreed version when that message
  // is sent. The iterator points into the result, which therefore must not be moved before the
  // return.
  st->transport->set_protocol_version(version->get<std::string>());
  std::string initialized = "notifications/initialized";
  json::Value no_params;
  auto sent = co_await notify(std::move(initialized), std::move(no_params));
  if (!sent) co_return std::unexpected(Error::initialize(std::move(sent.error())));
  {
    std::lock_guard lk(st->lock);
    // Stored only once the notification has been sent, so initialize_result stays empty after a
    // failed handshake.
    st->init_result = *result;
  }
  st->transport->on_initialized();
  co_return std::move(*result);
}

// Follows nextCursor until it is missing or null, gathering the items of each page in order. An
// error on a later page discards what was gathered.
async::Task<std::expected<std::vector<json::Value>, Error>> Session::list_all(std::string method, std::string key) {
  std::vector<json::Value> items;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (;;) {
    json::Value params;
    if (cursor) params = json::Value{{"cursor", *cursor}};
    auto page_method = method;
    auto page = co_await request(std::move(page_method), std::move(params));
    if (!page) co_return std::unexpected(std::move(page.error()));
    auto list = page->find(key);
    if (!page->is_object() || list == page->end() || !list->is_array())
      co_return std::unexpected(Error::protocol("answer to " + method + " has no \"" + key + "\" array"));
    for (auto& item : *list) items.push_back(std::move(item));
    auto next = page->find("nextCursor");
    if (next == page->end() || next->is_null()) break;
    if (!next->is_string()) co_return std::unexpected(Error::protocol("nextCursor is not a string"));
    // Without this a server that cycles would keep the loop going forever: cursors a, b, a fail at
    // the third page.
    if (!seen.insert(next->get<std::string>()).second)
      co_return std::unexpected(Error::protocol("the server repeated the cursor \"" + next->get<std::string>() + "\""));
    cursor = next->get<std::string>();
  }
  co_return items;
}

}  // namespace cv::mcp
