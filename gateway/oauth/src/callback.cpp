/*
 * Carries a browser's redirect from an HTTP request to the coroutine that waits for it.
 * start_callback_server spawns `serve` on a strand; an accepted socket gets a `session`, which
 * hands a matching request to `oauth_callback`, and that puts a result into the shared
 * CallbackState. `wait` takes the result out, woken through a one-place channel. Stopping runs the
 * other way: request_stop emits a cancellation on the strand, `serve` ends, and the release of its
 * sender tells stop_callback_server that the task is over.
 */
#include <cv/gateway/oauth/callback.hpp>

#include <cv/async/timeout.hpp>
#include <cv/http/loopback_server.hpp>
#include <cv/log/log.hpp>
#include <cv/oauth/url.hpp>
#include <cv/url/url.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <map>

namespace cv::oauth {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using cv::async::Task;

namespace {

constexpr const char* kTarget = "system:oauth";
// Makes socket operations return their error code as a value instead of throwing, so a dropped
// connection ends its session quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSuccessPage = "<h1>Authorization complete</h1><p>You can close this window.</p>";
constexpr std::string_view kFailurePage = "<h1>Authorization failed</h1><p>Return to Corvallen and try again.</p>";
constexpr std::chrono::seconds kStopWait{5};

// The callback's query, decoded; the first value of a repeated name wins.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  for (auto& [name, value] : cv::url::form_pairs(target.substr(mark + 1))) out.emplace(std::move(name), std::move(value));
  return out;
}

// The route: completes the sign-in's state and gives the page to answer with.
Task<std::string_view> oauth_callback(CallbackState& state, const std::map<std::string, std::string>& query) {
  auto param = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  // Only the redirect of this sign-in may settle it; anything else gets the failure page and is dropped.
  if (state.expected_state() && param("state") != state.expected_state()) co_return kFailurePage;
  if (auto error = param("error")) {
    // The description is preferred and the bare code is the fallback: `error=access_denied` alone
    // gives "Authorization was rejected: access_denied".
    CallbackResult rejected{false, "Authorization was rejected: " + param("error_description").value_or(*error)};
    co_await state.complete(std::move(rejected));
    co_return kFailurePage;
  }
  // The callback URL is rebuilt from the redirect URI that the sign-in registered, not from the
  // request's own host or path.
  auto parsed = cv::url::parse(state.redirect_uri());
  if (!parsed) {
    CallbackResult invalid{false, "Invalid OAuth callback URL: " + parsed.error()};
    co_await state.complete(std::move(invalid));
    co_return kFailurePage;
  }
  // Only these three parameters are passed on, in this order, and encoded again because query_of
  // decoded them. A query of `x=1&state=b&code=a` therefore becomes `code=a&state=b`.
  std::string pairs;
  for (const char* name : {"code", "state", "iss"}) {
    if (auto v = param(name)) pairs += (pairs.empty() ? "" : "&") + std::string(name) + "=" + form_encode(*v);
  }
  if (!pairs.empty()) {
    // A query that the redirect URI already has stays in front of the new pairs.
    const std::string q = parsed->query.value_or("");
    parsed->query = q.empty() ? pairs : q + "&" + pairs;
  }
  CallbackResult done{true, parsed->href()};
  co_await state.complete(std::move(done));
  co_return kSuccessPage;
}

Task<void> session(tcp::socket socket, std::shared_ptr<CallbackState> state) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A request beyond either limit makes the read fail, and the connection then closes without an
  // answer.
  parser.header_limit(16 * 1024);
  parser.body_limit(16 * 1024);
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
  if (ec) co_return;
  const auto& req = parser.get();
  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  std::string_view target = req.target();
  // Without a `?`, find gives npos and the whole target is the path. The comparison is exact, so
  // `/oauth/callback/` gets the 404.
  std::string_view path = target.substr(0, target.find('?'));
  if (req.method() == http::verb::get && path == "/oauth/callback") {
    auto query = query_of(target);
    auto page = co_await oauth_callback(*state, query);
    // The failure page is sent with status 200 as well; only its text tells the user that the
    // sign-in failed.
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::string(page);
  } else {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Not Found";
  }
  res.prepare_payload();
  (void)co_await http::async_write(socket, res, kTuple);
  // The browser may have closed its end already, and by now the answer is written, so a shutdown
  // error changes nothing.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Serves on the listener until cancelled. `ended` is released when the task ends.
Task<void> serve(CallbackListener listener, std::shared_ptr<CallbackState> state, cv::async::Sender<bool> ended) {
  // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
  cv::http::LoopbackServer::Handler handler = [state](tcp::socket socket) { return session(std::move(socket), state); };
  auto served = co_await listener.socket->run(std::move(handler));
  if (served) co_return;  // asked to stop
  const std::string message = "OAuth callback server stopped: " + served.error();
  cv::log::error(kTarget, "{}", message);
  // Wakes the waiting sign-in at once; otherwise it would sit out its full time limit although no
  // redirect can arrive. If a result is already in the slot, this one is dropped.
  CallbackResult stopped{false, message};
  co_await state->complete(std::move(stopped));
  (void)ended;
}

}  // namespace

CallbackState::CallbackState(std::string redirect_uri, std::optional<std::string> expected_state)
    : redirect_uri_(std::move(redirect_uri)), expected_state_(std::move(expected_state)) {
  // One stored wake-up: a result that comes before anyone waits is not lost.
  auto [tx, rx] = cv::async::make_channel<bool>(cv::async::Executor{}, 1);
  wake_tx_ = std::move(tx);
  wake_rx_ = std::move(rx);
}

Task<void> CallbackState::complete(CallbackResult result) {
  auto guard = co_await result_lock_.lock();
  if (result_slot_) co_return;
  result_slot_ = std::move(result);
  // Sent after the slot is filled, so a waiter that wakes finds the result once it gets the lock.
  wake_tx_.try_send(true);
}

// Looks in the slot first, then waits for the wake-up and looks again. Call it once per state:
// taking a result empties the slot, and one found at the first look leaves its wake-up in the
// channel.
Task<cv::Result<std::string>> CallbackState::wait(std::chrono::milliseconds limit) {
  // The lock is held just for the exchange, never while waiting, or `complete` could not get in.
  // The closure is a named local because its coroutine reads `this` through it after suspending.
  auto take = [this]() -> Task<std::optional<CallbackResult>> {
    auto guard = co_await result_lock_.lock();
    co_return std::exchange(result_slot_, std::nullopt);
  };
  auto result = co_await take();
  if (!result) {
    auto woken = co_await cv::async::with_timeout(wake_rx_.receive(), limit);
    if (!woken) co_return cv::Unexpected(cv::GatewayError::timeout("Timed out waiting for OAuth authorization. Please try again."));
    result = co_await take();
    if (!result) co_return cv::Unexpected(cv::GatewayError::auth("OAuth callback completed without an authorization result."));
  }
  if (!result->success) co_return cv::Unexpected(cv::GatewayError::auth(std::move(result->text)));
  co_return std::move(result->text);
}

struct CallbackServer::Control {
  // Both the server task and the emission of the signal run on this strand, since a
  // cancellation_signal must not be used from two threads at once.
  asio::strand<cv::async::Executor> strand;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  cv::async::Receiver<bool> ended;
};

void CallbackServer::request_stop() const {
  if (!control) return;
  auto signal = control->signal;
  // The posted function owns a share of the signal, so the caller may drop its CallbackServer
  // right after asking. Asking again after the task has ended has no effect.
  asio::post(control->strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
}

Task<cv::Result<CallbackServer>> start_callback_server(CallbackListener listener, std::shared_ptr<CallbackState> state) {
  auto ex = co_await asio::this_coro::executor;
  auto [ended_tx, ended_rx] = cv::async::make_channel<bool>(ex, 1);
  auto control = std::make_shared<CallbackServer::Control>(
      CallbackServer::Control{asio::make_strand(ex), std::make_shared<asio::cancellation_signal>(), std::move(ended_rx)});
  auto signal = control->signal;
  // The completion handler's capture keeps the signal, and with it the bound slot, alive until the
  // task has finished, even if the control is gone by then.
  asio::co_spawn(control->strand, serve(std::move(listener), std::move(state), std::move(ended_tx)),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  co_return CallbackServer{std::move(control)};
}

Task<void> stop_callback_server(CallbackServer server) {
  if (!server.control) co_return;
  server.request_stop();
  // Nothing is sent on this channel; the receive ends when `serve` finishes and its sender is
  // destroyed.
  auto ended = co_await cv::async::with_timeout(server.control->ended.receive(), kStopWait);
  if (!ended) {
    // A timeout is not reported to the caller: the stop is requested once more, a warning is
    // logged, and the sign-in goes on.
    server.request_stop();
    cv::log::warn(kTarget, "OAuth callback server did not stop cleanly");
  }
}

}  // namespace cv::oauth
