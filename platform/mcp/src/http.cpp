#include <cv/mcp/http.hpp>

#include <cv/async/runtime.hpp>
#include <cv/async/channel.hpp>
#include <cv/async/task_set.hpp>
#include <cv/async/timeout.hpp>
#include <cv/http/client.hpp>
#include <cv/http/sse.hpp>
#include <cv/log/log.hpp>
#include <cv/mcp/session.hpp>
#include <cv/url/url.hpp>
#include <cv/util/text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace cv::mcp {

namespace {

constexpr const char* kTarget = "mcp:http";
// Messages read from POST answers and the event stream wait here for the session's reader; a reader that
// waits holds the streams up, which keeps the back-pressure of the stdio transport.
constexpr std::size_t kIncoming = 16;
// An event still unfinished past this size is not a message we can take (the stdio transport's line limit).
constexpr std::size_t kMaxEvent = 64u * 1024 * 1024;
// Reconnecting a stream: the first wait when the server named none, its cap, the least wait whatever the
// server asks (a server that says 0 would have us hammer it), and how many attempts in a row may fail
// before the stream is given up. The least wait is also the least gap between any two GETs of
// one transport, however many of its streams reconnect at once.
constexpr std::uint64_t kFirstDelayMs = 1000;
constexpr std::uint64_t kMinDelayMs = 500;
constexpr std::uint64_t kMaxDelayMs = 30000;
constexpr int kMaxReconnections = 2;
// A stream the server kept open this long was accepted, even if it carried nothing: a server with nothing
// to say relies on the client to come back when a proxy closes the idle stream (after 30 s or more), while
// a stream that ends at once is a refusal in all but name. Well above the least wait (a loaded machine
// does not stretch "at once" this far), and well below any proxy's limit.
constexpr auto kHeldOpen = std::chrono::seconds(3);

bool media_type_is(const http::Headers& h, std::string_view type) {
  auto ct = h.get("Content-Type");
  if (!ct) return false;
  auto v = cv::util::ascii_lower(*ct);
  auto semi = v.find(';');
  if (semi != std::string::npos) v.resize(semi);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v == type;
}

Error transport_error(const http::Error& e) { return Error::transport(e.message); }

// Every session that a server holds open for us, from the answer that named it until its DELETE has been
// answered, has failed or was dropped unsent, so that the program's end can see that each gets one.
class OpenSessions {
 public:
  // One session's place in the set, left when this goes.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::uint64_t key) : key_(key) {}
    Hold(Hold&& o) noexcept : key_(std::exchange(o.key_, 0)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        key_ = std::exchange(o.key_, 0);
      }
      return *this;
    }
    ~Hold() { release(); }
    explicit operator bool() const { return key_ != 0; }

   private:
    void release();
    std::uint64_t key_ = 0;
  };

  Hold add(std::weak_ptr<Transport> transport, async::Executor ex) {
    std::lock_guard lk(lock_);
    auto key = next_++;
    open_.emplace(key, Entry{std::move(transport), std::move(ex)});
    return Hold(key);
  }

  void remove(std::uint64_t key) {
    std::lock_guard lk(lock_);
    open_.erase(key);
    if (open_.empty()) idle_.notify_all();
  }

  // Closes, each on its own loop, every transport that still holds a session open, which sends the DELETE.
  void close_all() {
    std::vector<Entry> open;
    {
      std::lock_guard lk(lock_);
      for (const auto& [key, e] : open_) open.push_back(e);
    }
    for (auto& e : open)
      boost::asio::post(e.executor, [t = std::move(e.transport)] {
        if (auto transport = t.lock()) transport->close();
      });
  }

  bool wait_until_deleted(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(lock_);
    return idle_.wait_until(lk, deadline, [this] { return open_.empty(); });
  }

 private:
  struct Entry {
    std::weak_ptr<Transport> transport;
    async::Executor executor;
  };
  std::mutex lock_;
  std::condition_variable idle_;  // open_ has become empty
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> open_;
};

// Never destroyed: a DELETE's frame may be destroyed with a runtime after static destruction has begun.
OpenSessions& open_sessions() {
  static auto* sessions = new OpenSessions();
  return *sessions;
}

void OpenSessions::Hold::release() {
  if (key_ != 0) open_sessions().remove(std::exchange(key_, 0));
}

class StreamableHttp final : public Transport, public std::enable_shared_from_this<StreamableHttp> {
 public:
  StreamableHttp(std::string url, HttpOptions options) : url_(std::move(url)), options_(std::move(options)) {}

  ~StreamableHttp() override { close(); }

  async::Task<std::expected<void, Error>> send(json::Value message) override {
    auto setup = co_await ensure_started();
    if (!setup) co_return std::unexpected(Error::closed());
    auto [client, tx] = std::move(*setup);
    std::optional<json::Value> request_id;
    if (message.contains("method") && message.contains("id")) request_id = message["id"];
    bool is_initialize = request_id && message["method"] == "initialize";

    std::string body;
    try {
      body = json::dump(message);
    } catch (const std::exception& e) {
      co_return std::unexpected(Error::protocol(std::string("cannot write message: ") + e.what()));
    }
    std::unique_ptr<http::Response> answer;
    for (bool renewed = false;;) {
      // Named first: g++ 12 mishandles a temporary built inside a co_await expression.
      std::string post = "POST";
      auto request = co_await make_request(std::move(post));
      if (!request) co_return std::unexpected(std::move(request.error()));
      request->headers.set("Content-Type", "application/json");
      request->headers.set("Accept", "application/json, text/event-stream");
      request->body = body;
      const std::string sent_token = request->headers.get("Authorization").value_or("");
      auto sent = co_await client->send(std::move(*request));
      if (!sent) co_return std::unexpected(transport_error(sent.error()));
      // A token the server no longer takes (revoked, or expired early) is renewed once.
      if ((*sent)->status() == 401 && options_.auth && !renewed && sent_token.rfind("Bearer ", 0) == 0) {
        renewed = true;
        std::string rejected = sent_token.substr(7);
        if (co_await options_.auth->renew(std::move(rejected))) continue;
      }
      answer = std::move(*sent);
      break;
    }
    auto& response = *answer;
    int status = response.status();
    if (status == 401) co_return std::unexpected(Error::authorization_required(challenge_of(response.headers())));
    if (status < 200 || status > 299) {
      auto body = co_await response.read_all(4096);
      std::string text = "HTTP " + std::to_string(status);
      if (!response.reason().empty()) text += " " + response.reason();
      if (body && !body->empty()) text += ": " + body->substr(0, 200);
      co_return std::unexpected(Error::transport(text));
    }
    if (is_initialize) {
      if (auto sid = response.headers().get("Mcp-Session-Id")) {
        std::lock_guard lk(lock_);
        session_id_ = *sid;
        if (!held_ && !closed_) held_ = open_sessions().add(weak_from_this(), *executor_);
      }
    }
    if (!request_id) co_return std::expected<void, Error>{};
    // A request taken without an answer would leave its caller waiting for good.
    if (status == 202) co_return std::unexpected(Error::protocol("the server accepted a request without answering it (HTTP 202)"));

    if (media_type_is(response.headers(), "application/json")) {
      auto body = co_await response.read_all();
      if (!body) co_return std::unexpected(transport_error(body.error()));
      auto parsed = read_incoming(*body);
      if (!parsed) co_return std::unexpected(Error::protocol("answer is not JSON: " + parsed.error().fault));
      if (parsed->is_array()) {
        for (auto& m : *parsed)
          if (!co_await tx.send(Incoming(std::move(m)))) co_return std::unexpected(Error::closed());
      } else if (!co_await tx.send(std::move(parsed))) {
        co_return std::unexpected(Error::closed());
      }
      co_return std::expected<void, Error>{};
    }
    if (media_type_is(response.headers(), "text/event-stream")) {
      co_return co_await answer_from_stream(std::move(answer), client, tx, *request_id);
    }
    co_return std::unexpected(
        Error::protocol("unexpected answer type " + response.headers().get("Content-Type").value_or("(none)")));
  }

  async::Task<std::optional<Incoming>> receive() override {
    {
      auto started = co_await ensure_started();
      if (!started) co_return std::nullopt;
    }
    // The reader is the only caller; the channel ends once close() dropped the last sender.
    co_return co_await rx_.receive();
  }

  void set_protocol_version(std::string version) override {
    std::lock_guard lk(lock_);
    protocol_version_ = std::move(version);
  }

  void on_initialized() override {
    async::TaskSet* tasks = nullptr;
    {
      std::lock_guard lk(lock_);
      if (closed_ || !tasks_) return;
      tasks = tasks_.get();  // lives as long as this object; spawn may run the task at once, so unlocked
    }
    tasks->spawn(listen(weak_from_this()));
  }

  void close() override {
    std::optional<async::Sender<Incoming>> tx;
    std::shared_ptr<http::Client> client;
    std::string session;
    std::optional<async::Executor> ex;
    async::TaskSet* tasks = nullptr;
    OpenSessions::Hold held;
    {
      std::lock_guard lk(lock_);
      if (closed_) return;
      closed_ = true;
      tx = std::move(tx_);
      tx_.reset();
      client = client_;
      session = session_id_;
      ex = executor_;
      tasks = tasks_.get();  // set once under the lock by the first send, never replaced
      held = std::move(held_);
    }
    if (tasks) tasks->cancel_all();
    if (session.empty() || !client || !ex) return;
    // The session ends on the server too; the answer is of no interest (405 means it does not care).
    http::Request del{.method = "DELETE", .url = url_};
    del.headers.set("Mcp-Session-Id", session);
    {
      std::lock_guard lk(lock_);
      if (!protocol_version_.empty()) del.headers.set("MCP-Protocol-Version", protocol_version_);
    }
    // On a strand of its own: with_timeout cancels, and cancellation signals are not thread-safe.
    // The session stays counted open until the DELETE's frame ends, also when it never runs.
    boost::asio::co_spawn(boost::asio::make_strand(*ex),
                          delete_session(client, std::move(del), options_.auth, std::move(held)),
                          boost::asio::detached);
  }

  std::expected<void, Error> check_url() const {
    // The same parse as the catalogue's check and the HTTP client's, so what one accepts the other reaches.
    auto u = cv::url::parse(url_);
    if (!u) return std::unexpected(Error::transport(cv::url::invalid_url_message(url_)));
    if (u->scheme != "http" && u->scheme != "https")
      return std::unexpected(Error::transport("unsupported URL (http:// or https:// expected): " + cv::url::redact(url_)));
    return {};
  }

 private:
  struct Started {
    std::shared_ptr<http::Client> client;
    async::Sender<Incoming> tx;
  };

  // The client, the incoming channel and the task set need an executor; the first send brings one.
  async::Task<std::optional<Started>> ensure_started() {
    auto ex = async::loop_of(co_await boost::asio::this_coro::executor);
    std::lock_guard lk(lock_);
    if (closed_) co_return std::nullopt;
    if (!client_) {
      executor_ = ex;
      client_ = std::make_shared<http::Client>(ex);
      tasks_ = std::make_unique<async::TaskSet>(ex);
      auto [tx, rx] = async::make_channel<Incoming>(ex, kIncoming);
      tx_ = std::move(tx);
      rx_ = std::move(rx);
    }
    if (!tx_) co_return std::nullopt;
    co_return Started{client_, *tx_};
  }

  async::Task<std::expected<http::Request, Error>> make_request(std::string method) {
    http::Request r{.method = std::move(method), .url = url_};
    {
      std::lock_guard lk(lock_);
      if (!session_id_.empty()) r.headers.set("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) r.headers.set("MCP-Protocol-Version", protocol_version_);
    }
    if (options_.auth) {
      auto token = co_await options_.auth->access_token();
      if (!token) co_return std::unexpected(Error::transport("no access token: " + token.error()));
      r.headers.set("Authorization", "Bearer " + *token);
    }
    co_return r;
  }

  static std::string challenge_of(const http::Headers& h) {
    std::string out;
    for (const auto& v : h.get_all("WWW-Authenticate")) {
      if (!out.empty()) out += ", ";
      out += v;
    }
    return out;
  }

  // Where a stream stands between its connections: the last event id and the server's delay.
  struct Resume {
    std::string last_event_id;
    std::optional<std::uint64_t> retry_ms;
    std::string broken;  // why the last connection failed, when it did not just end
    bool progressed = false;  // the last connection brought an event not seen before
    std::chrono::steady_clock::time_point opened;  // when the last connection began to be read
  };
  enum class Pumped { Answered, Ended };

  // Reads events and queues their messages. With `until`, stops after the answer carrying that id.
  // A stream that ends or breaks is Ended (a reconnection may pick it up); an error is what no
  // reconnection can mend.
  static async::Task<std::expected<Pumped, Error>> pump_events(http::Response& response, async::Sender<Incoming>& tx,
                                                              const std::optional<json::Value>& until, Resume& resume) {
    http::SseParser parser;
    resume.progressed = false;
    resume.opened = std::chrono::steady_clock::now();
    for (;;) {
      auto chunk = co_await response.read_some();
      if (!chunk) {
        resume.broken = chunk.error().message;
        co_return Pumped::Ended;
      }
      if (!*chunk) co_return Pumped::Ended;
      auto events = parser.feed(**chunk);
      if (parser.retry_ms()) resume.retry_ms = parser.retry_ms();
      for (auto& event : events) {
        // Only an event that arrived whole counts as seen; a priming event has no message but still
        // names the place to resume from. An event is new when it names a new place, or carries a
        // message and names none: a server that only repeats where we stand brings nothing.
        if (event.id.empty() ? !event.data.empty() : event.id != resume.last_event_id) resume.progressed = true;
        if (!event.id.empty()) resume.last_event_id = event.id;
        if (event.event != "message" || event.data.empty()) continue;
        auto message = read_incoming(event.data);
        bool is_answer = false;
        if (message) {
          is_answer = until && message->is_object() && !message->contains("method") && message->contains("id") &&
                      (*message)["id"] == *until;
        } else if (until && until->is_number_integer() && message.error().answer_to) {
          is_answer = *message.error().answer_to == until->get<std::int64_t>();
        }
        if (!co_await tx.send(std::move(message))) co_return std::unexpected(Error::closed());
        if (is_answer) co_return Pumped::Answered;
      }
      if (parser.buffered_bytes() > kMaxEvent) {
        response.close();
        co_return std::unexpected(
            Error::transport("an event from the server exceeds " + std::to_string(kMaxEvent) + " bytes"));
      }
    }
  }

  // The wait before reconnection `attempt` (from 0): the server's own delay when it gave one, else
  // 1 s growing by half each time; at least half a second, at most 30 s.
  static std::chrono::milliseconds reconnect_delay(const Resume& resume, int attempt) {
    if (resume.retry_ms)
      return std::chrono::milliseconds(std::clamp<std::uint64_t>(*resume.retry_ms, kMinDelayMs, kMaxDelayMs));
    double ms = kFirstDelayMs;
    for (int i = 0; i < attempt; ++i) ms *= 1.5;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<double>(ms, kMaxDelayMs)));
  }

  // A GET for the event stream, resuming after `last_event_id` when there is one. An error when the
  // server does not offer it; `offered` tells 405 (no stream at all) from other failures.
  async::Task<std::expected<std::unique_ptr<http::Response>, Error>> open_stream(const std::shared_ptr<http::Client>& client,
                                                                                 const std::string& last_event_id,
                                                                                 bool& offered) {
    offered = true;
    std::string get = "GET";
    auto request = co_await make_request(std::move(get));
    if (!request) co_return std::unexpected(std::move(request.error()));
    request->headers.set("Accept", "text/event-stream");
    if (!last_event_id.empty()) request->headers.set("Last-Event-ID", last_event_id);
    auto sent = co_await client->send(std::move(*request));
    if (!sent) co_return std::unexpected(transport_error(sent.error()));
    auto& response = **sent;
    if (response.status() == 405) offered = false;
    if (response.status() < 200 || response.status() > 299 || !media_type_is(response.headers(), "text/event-stream"))
      co_return std::unexpected(Error::transport("event stream refused: HTTP " + std::to_string(response.status())));
    co_return std::move(*sent);
  }

  // The attempts in a row that failed, once a stream has ended: none after one that brought something
  // new or that the server held open for a while.
  static int count_ended(Resume& resume, int failures) {
    if (!resume.broken.empty()) log::debug(kTarget, "Event stream broken: {}", resume.broken);
    resume.broken.clear();
    const bool held = std::chrono::steady_clock::now() - resume.opened >= kHeldOpen;
    return resume.progressed || held ? 0 : failures + 1;
  }

  // Every GET of this transport waits for a turn of its own, so the server sees at most two a second
  // from this session whatever its streams do: a GET may go out at `earliest` and the least wait after
  // the one before went out. Empty when it may go now, and then the turn is taken; else when to ask
  // again. Taken when due rather than booked ahead, so a timer that fires late cannot bunch them up.
  std::optional<std::chrono::steady_clock::time_point> take_get_turn(std::chrono::steady_clock::time_point earliest) {
    std::lock_guard lk(lock_);
    const auto now = std::chrono::steady_clock::now();
    const auto at = std::max(earliest, next_get_);
    if (at > now) return at;
    next_get_ = now + std::chrono::milliseconds(kMinDelayMs);
    return std::nullopt;
  }

  static async::Task<void> wait_until(std::chrono::steady_clock::time_point at) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
  }

  // The answer to request `id` from the stream its POST opened. A stream that ends before the answer,
  // after naming an event to resume from, is taken up again with GET and Last-Event-ID on the same
  // session, after the server's delay. A new event, or a stream the server held open for a while, is
  // progress: a few reconnections in a row that fail, or that end at once with nothing new, end the call.
  async::Task<std::expected<void, Error>> answer_from_stream(std::unique_ptr<http::Response> stream,
                                                             std::shared_ptr<http::Client> client,
                                                             async::Sender<Incoming> tx, json::Value id) {
    const std::optional<json::Value> until = std::move(id);
    Resume resume;
    int failures = 0;
    for (;;) {
      if (stream) {
        auto pumped = co_await pump_events(*stream, tx, until, resume);
        stream.reset();
        if (!pumped) co_return std::unexpected(std::move(pumped.error()));
        if (*pumped == Pumped::Answered) co_return std::expected<void, Error>{};
        if (resume.last_event_id.empty())
          co_return std::unexpected(
              Error::transport(resume.broken.empty() ? "the event stream ended before the answer" : resume.broken));
        failures = count_ended(resume, failures);
      }
      if (failures >= kMaxReconnections)
        co_return std::unexpected(Error::transport("the event stream ended before the answer and could not be resumed"));
      const auto earliest = std::chrono::steady_clock::now() + reconnect_delay(resume, failures);
      while (auto later = take_get_turn(earliest)) co_await wait_until(*later);
      if (is_closed()) co_return std::unexpected(Error::closed());
      bool offered = true;
      auto reopened = co_await open_stream(client, resume.last_event_id, offered);
      if (!reopened) {
        log::debug(kTarget, "Event stream not resumed: {}", reopened.error().display());
        ++failures;
        continue;
      }
      stream = std::move(*reopened);
    }
  }

  bool is_closed() {
    std::lock_guard lk(lock_);
    return closed_;
  }

  // The optional event stream for what the server sends on its own; 405 means it offers none. Once
  // opened, it is opened again whenever it ends, resuming after its last event, until the transport
  // closes or a few attempts in a row fail or end at once with nothing new.
  static async::Task<void> listen(std::weak_ptr<StreamableHttp> weak) {
    Resume resume;
    int failures = 0;
    for (bool first = true;; first = false) {
      std::chrono::milliseconds delay{0};
      if (!first) {
        if (failures >= kMaxReconnections) {
          log::debug(kTarget, "Event stream given up after {} failed attempts", failures);
          co_return;
        }
        delay = reconnect_delay(resume, failures);
      }
      const auto earliest = std::chrono::steady_clock::now() + delay;
      for (;;) {
        auto self = weak.lock();
        if (!self) co_return;
        auto later = self->take_get_turn(earliest);
        if (!later) break;
        self.reset();
        co_await wait_until(*later);
      }
      auto self = weak.lock();
      if (!self) co_return;
      auto started = co_await self->ensure_started();
      if (!started) co_return;
      bool offered = true;
      auto opened = co_await self->open_stream(started->client, resume.last_event_id, offered);
      if (!opened) {
        if (!offered) co_return;
        log::debug(kTarget, "Event stream not opened: {}", opened.error().display());
        if (first) co_return;
        ++failures;
        continue;
      }
      self.reset();  // the stream may stay open for long: it must not keep the transport alive
      const std::optional<json::Value> no_answer;
      auto ended = co_await pump_events(**opened, started->tx, no_answer, resume);
      if (!ended) {
        log::debug(kTarget, "Event stream ended: {}", ended.error().display());
        co_return;
      }
      failures = count_ended(resume, failures);
    }
  }

  static async::Task<void> delete_session(std::shared_ptr<http::Client> client, http::Request request,
                                          std::shared_ptr<AuthProvider> auth, OpenSessions::Hold held) {
    (void)held;
    try {
      if (auth) {
        auto token = co_await auth->access_token();
        if (token) request.headers.set("Authorization", "Bearer " + *token);
      }
      auto fetching = client->fetch(std::move(request), 64 * 1024);
      std::chrono::milliseconds limit = std::chrono::seconds(5);
      auto done = co_await async::with_timeout(std::move(fetching), limit);
      if (done && !*done) log::debug(kTarget, "Session not deleted: {}", (*done).error().message);
    } catch (...) {
    }
  }

  const std::string url_;
  const HttpOptions options_;
  std::mutex lock_;
  bool closed_ = false;
  std::optional<async::Executor> executor_;
  std::shared_ptr<http::Client> client_;
  std::unique_ptr<async::TaskSet> tasks_;
  std::optional<async::Sender<Incoming>> tx_;
  async::Receiver<Incoming> rx_;
  std::string session_id_;
  OpenSessions::Hold held_;  // while session_id_ names a session that close() has not yet ended
  std::string protocol_version_;
  std::chrono::steady_clock::time_point next_get_;  // the least wait after the last GET went out
};

// The session owns its transport through a unique_ptr; the event-stream task only holds a weak reference,
// so this adapter keeps the shared object alive exactly as long as the session does.
class Owner final : public Transport {
 public:
  explicit Owner(std::shared_ptr<StreamableHttp> t) : t_(std::move(t)) {}
  ~Owner() override { t_->close(); }
  async::Task<std::expected<void, Error>> send(json::Value m) override { return t_->send(std::move(m)); }
  async::Task<std::optional<Incoming>> receive() override { return t_->receive(); }
  void set_protocol_version(std::string v) override { t_->set_protocol_version(std::move(v)); }
  void on_initialized() override { t_->on_initialized(); }
  void close() override { t_->close(); }

 private:
  std::shared_ptr<StreamableHttp> t_;
};

}  // namespace

void close_http_sessions() { open_sessions().close_all(); }

bool wait_http_sessions_deleted(std::chrono::steady_clock::time_point deadline) {
  return open_sessions().wait_until_deleted(deadline);
}

std::expected<std::unique_ptr<Transport>, Error> open_streamable_http(const std::string& url, HttpOptions options) {
  auto t = std::make_shared<StreamableHttp>(url, std::move(options));
  if (auto ok = t->check_url(); !ok) return std::unexpected(std::move(ok.error()));
  return std::unique_ptr<Transport>(new Owner(std::move(t)));
}

}  // namespace cv::mcp
