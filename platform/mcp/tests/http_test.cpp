// The MCP client session over Streamable HTTP against the fixture server: JSON and SSE answers, the
// session id and protocol version headers, the event stream, deleting the session, the authorization
// demand, and TLS certificate checks.
#include <cv/testing/mcp.hpp>
#include <cv/testing/process.hpp>
#include <cv/testing/wait.hpp>

#include <cv/async/runtime.hpp>
#include <cv/async/task_set.hpp>
#include <cv/async/timeout.hpp>
#include <cv/log/log.hpp>
#include <cv/mcp/http.hpp>
#include <cv/mcp/session.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>

namespace cv::mcp {
namespace {

using async::Task;
using test::scenario;

struct Recorder : ClientHandler {
  std::mutex lock;
  std::vector<std::string> methods;
  json::Value initialize_params() const override {
    return json::Value{{"protocolVersion", "2025-11-25"},
                       {"capabilities", json::Value::object()},
                       {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
  }
  Task<void> on_notification(std::string method, json::Value) override {
    std::lock_guard lk(lock);
    methods.push_back(method);
    co_return;
  }
  std::size_t count() {
    std::lock_guard lk(lock);
    return methods.size();
  }
};

struct StaticToken : AuthProvider {
  std::string token;
  explicit StaticToken(std::string t) : token(std::move(t)) {}
  Task<std::expected<std::string, std::string>> access_token() override { co_return token; }
};

// Callers pass named values only: g++ 12 mishandles temporaries (a std::string made from a literal, a
// default argument, a braced value) built inside a co_await expression.
Task<std::shared_ptr<Session>> open_http(std::string url, std::shared_ptr<ClientHandler> h, HttpOptions options) {
  auto t = open_streamable_http(url, std::move(options));
  EXPECT_TRUE(t.has_value());
  co_return co_await Session::start(std::move(*t), std::move(h));
}

// Plain functions, not coroutines: what they build from their arguments is made here, outside the
// caller's co_await expression.
Task<std::shared_ptr<Session>> open_http(const test::HttpServer& server) {
  return open_http(server.url(), std::make_shared<Recorder>(), HttpOptions{});
}
Task<std::shared_ptr<Session>> open_http(const std::string& url, const std::shared_ptr<Recorder>& h) {
  return open_http(url, h, HttpOptions{});
}
Task<std::expected<json::Value, Error>> call(Session& s, const char* method, const json::Value& params) {
  return s.request(method, params);
}

Task<json::Value> dump(Session& s) {
  json::Value params{{"name", "dump"}};
  auto r = co_await call(s, "tools/call", params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  co_return r ? (*r)["structuredContent"] : json::Value();
}

class HttpTest : public ::testing::Test {
 protected:
  async::Runtime rt{2};
};

// Both answer forms: the session id from the initialize answer comes back on every later request,
// MCP-Protocol-Version from the first request after the handshake on, and dropping the session deletes it.
TEST_F(HttpTest, SessionIdAndVersionAreEchoedAndTheSessionIsDeletedOnClose) {
  for (const char* mode : {"sse", "json"}) {
    SCOPED_TRACE(mode);
    test::HttpServer server(test::fixture_command("--http"),
                            scenario({{"response", mode}, {"pageSize", 1}, {"sseComments", true}, {"splitData", true}}));
    rt.block_on([&]() -> Task<void> {
      auto s = co_await open_http(server);
      auto init = co_await s->initialize();
      CO_ASSERT_TRUE(init.has_value());
      std::string list = "tools/list", key = "tools";
      auto tools = co_await s->list_all(std::move(list), std::move(key));
      CO_ASSERT_TRUE(tools.has_value());
      EXPECT_EQ(tools->size(), 3u);
      auto d = co_await dump(*s);
      auto& requests = d["requests"];
      CO_ASSERT_TRUE(requests.size() >= 4u);
      EXPECT_FALSE(requests[0]["headers"].contains("mcp-session-id"));
      EXPECT_FALSE(requests[0]["headers"].contains("mcp-protocol-version"));
      EXPECT_EQ(requests[0]["headers"]["accept"], "application/json, text/event-stream");
      for (std::size_t i = 1; i < requests.size(); ++i) {
        if (requests[i]["method"] != "POST") continue;
        EXPECT_EQ(requests[i]["headers"]["mcp-session-id"], "fixture-session-1") << i;
        EXPECT_EQ(requests[i]["headers"]["mcp-protocol-version"], "2025-11-25") << i;
      }
      EXPECT_EQ(d["methods"][1], "notifications/initialized");
      s.reset();  // deletes fixture-session-1

      auto again = co_await open_http(server);
      CO_ASSERT_TRUE((co_await again->initialize()).has_value());
      auto later = co_await dump(*again);
      bool deleted = false;
      for (auto& r : later["requests"])
        if (r["method"] == "DELETE" && r["headers"]["mcp-session-id"] == "fixture-session-1") deleted = true;
      EXPECT_TRUE(deleted);
    }());
  }
}

// At the program's end, while the runtime still runs: a session that was just dropped has its DELETE
// waited for, and one still open is closed and deleted, before the runtime goes.
TEST_F(HttpTest, AtTheProgramsEndEverySessionIsDeletedWhileTheRuntimeRuns) {
  cv::test::TempDir dir;
  const auto log = dir.path() / "requests.jsonl";
  json::Value with_log{{"requestLog", log.string()}};
  test::HttpServer server(test::fixture_command("--http"), scenario(with_log));
  const auto deleted = [&](const std::string& session) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto r = json::parse(line);
      if (r && (*r)["method"] == "DELETE" && (*r)["session"] == session) return true;
    }
    return false;
  };
  auto dropped = rt.block_on(open_http(server));
  ASSERT_TRUE(rt.block_on(dropped->initialize()).has_value());
  dropped.reset();
  EXPECT_TRUE(wait_http_sessions_deleted(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(deleted("fixture-session-1"));

  auto open = rt.block_on(open_http(server));
  ASSERT_TRUE(rt.block_on(open->initialize()).has_value());
  EXPECT_FALSE(wait_http_sessions_deleted(std::chrono::steady_clock::now()));
  close_http_sessions();
  EXPECT_TRUE(wait_http_sessions_deleted(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(deleted("fixture-session-2"));
}

// The Last-Event-ID of every GET the fixture saw, "(none)" for a GET without one; or only those of the
// GETs that resumed a stream.
std::vector<std::string> gets_of(const json::Value& dump, bool resuming_only = false) {
  std::vector<std::string> gets;
  for (const auto& q : dump["requests"]) {
    if (q["method"] != "GET" || (resuming_only && !q["headers"].contains("last-event-id"))) continue;
    gets.push_back(q["headers"].value("last-event-id", "(none)"));
  }
  return gets;
}

// However many streams reconnect at once, a session's GETs go out at least half a second apart; half
// of that leaves room for arrival times that shift on a loaded machine.
void expect_gets_paced(const json::Value& dump) {
  constexpr std::int64_t kLeastGapMs = 250;
  std::optional<std::int64_t> last;
  for (const auto& q : dump["requests"]) {
    if (q["method"] != "GET") continue;
    const auto at = q["at"].get<std::int64_t>();
    if (last) {
      EXPECT_GE(at - *last, kLeastGapMs) << "a GET at " << at << " ms, the one before at " << *last << " ms";
    }
    last = at;
  }
}

// The server's command: the fixture, behind a proxy that closes idle event streams when `idle_ms` is set.
std::string fixture_behind(int idle_ms) {
  const auto fixture = test::fixture_command("--http");
  return idle_ms ? test::behind_idle_proxy(idle_ms, fixture) : fixture;
}

// A proxy's idle limit above the time for which a stream that carries nothing still counts as accepted
// (3 s), with a second to spare for a loaded machine.
constexpr int kIdleCloseMs = 4000;

// A call's stream that ends after an event id and before the answer is resumed with GET and Last-Event-ID
// on the same session, as often as the server cuts it with a new place to come back to, or a proxy closes
// it while the server has nothing to say; a server that refuses the resumption fails the call after a
// bounded number of tries, and the session goes on.
TEST_F(HttpTest, AStreamCutBeforeTheAnswerIsResumed) {
  struct Case {
    const char* name;
    json::Value resume;
    bool answered;
    std::vector<std::string> gets;  // Last-Event-ID of each resuming GET
    int idle_ms = 0;                // a proxy closes event streams idle this long
  };
  const Case cases[] = {
      {"one cut", {{"cuts", 1}, {"retry", 10}}, true, {"s1-0"}},
      {"three cuts", {{"cuts", 3}, {"retry", 10}}, true, {"s1-0", "s1-0-2", "s1-0-1"}},
      {"refused", {{"cuts", 1}, {"retry", 10}, {"answer", 404}}, false, {"s1-0", "s1-0"}},
      // The answer comes after the proxy closed the call's stream and two resumptions of it.
      {"closed while idle", {{"cuts", 0}, {"retry", 10}, {"answerAfter", 3}}, true, {"s1-0", "s1-0", "s1-0"}, kIdleCloseMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpServer server(fixture_behind(c.idle_ms), scenario({{"resume", c.resume}}));
    rt.block_on([&]() -> Task<void> {
      auto s = co_await open_http(server);
      CO_ASSERT_TRUE((co_await s->initialize()).has_value());
      json::Value echo{{"name", "echo"}, {"arguments", {{"n", 1}}}};
      auto r = co_await call(*s, "tools/call", echo);
      EXPECT_EQ(r.has_value(), c.answered) << (r ? "" : r.error().display());
      if (r) {
        EXPECT_EQ((*r)["content"][0]["text"], R"({"arguments":{"n":1},"name":"echo"})");
      } else {
        EXPECT_EQ(r.error().kind(), Error::Kind::Transport);
        EXPECT_NE(r.error().display().find("could not be resumed"), std::string::npos) << r.error().display();
      }
      auto d = co_await dump(*s);
      for (const auto& q : d["requests"]) {
        if (q["method"] != "GET") continue;
        EXPECT_EQ(q["headers"]["mcp-session-id"], "fixture-session-1");
        EXPECT_EQ(q["headers"]["mcp-protocol-version"], "2025-11-25");
        EXPECT_EQ(q["headers"]["accept"], "text/event-stream");
      }
      EXPECT_EQ(gets_of(d, true), c.gets);
      expect_gets_paced(d);
    }());
  }
}

// A server whose resumptions never bring anything new: each call fails after a few attempts, and the
// session answers on. Several calls and the event stream reconnect at once, however small a delay the
// server asks for, yet the server sees at most two GETs a second from the session. Without the limit a
// call would never end, and with `retry: 0` the GETs would come back to back.
TEST_F(HttpTest, AStreamThatKeepsEndingFailsTheCallAfterAFewAttempts) {
  struct Case {
    const char* name;
    json::Value resume;
  };
  const Case cases[] = {
      {"empty resumptions", {{"answer", "empty"}}},
      {"empty resumptions, retry: 0", {{"answer", "empty"}, {"retry", 0}}},
      {"closes at once", {{"answer", "close"}, {"retry", 0}}},
      {"405", {{"answer", 405}, {"retry", 0}}},
      {"503", {{"answer", 503}, {"retry", 0}}},
      {"vanishes", {{"vanish", true}, {"retry", 0}}},
  };
  constexpr int kCalls = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool vanishes = c.resume.contains("vanish");
    // The event stream ends at once too, as the resumptions do.
    test::HttpServer server(test::fixture_command("--http"),
                            scenario({{"resume", c.resume}, {"getStream", true}, {"getAnswers", json::Value::array({"empty"})}}));
    auto s = rt.block_on([&]() -> Task<std::shared_ptr<Session>> {
      auto s = co_await open_http(server);
      EXPECT_TRUE((co_await s->initialize()).has_value());
      co_return s;
    }());
    std::vector<std::future<std::optional<std::expected<json::Value, Error>>>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        json::Value echo{{"name", "echo"}};
        return rt.block_on(async::with_timeout(call(*s, "tools/call", echo), std::chrono::seconds(60)));
      }));
    }
    for (auto& f : calls) {
      auto r = f.get();
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ((*r).error().kind(), Error::Kind::Transport) << (*r).error().display();
    }
    // The session is free again: a ping is answered, or fails at once when the server has gone.
    json::Value none;
    auto ping = rt.block_on(async::with_timeout(call(*s, "ping", none), std::chrono::seconds(30)));
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->has_value(), !vanishes);
    if (vanishes) continue;
    const auto d = rt.block_on(dump(*s));
    std::map<std::string, int> per_stream;  // resuming GETs by the stream they resume
    for (const auto& id : gets_of(d, true)) ++per_stream[id.substr(0, id.find('-'))];
    EXPECT_EQ(per_stream.size(), std::size_t{kCalls});
    for (const auto& [stream, gets] : per_stream) {
      EXPECT_GE(gets, 1) << stream;
      EXPECT_LE(gets, 3) << stream;
    }
    expect_gets_paced(d);
  }
}

// The event stream delivers the server's own messages; when the server ends it, or a proxy closes it
// while the server has nothing to say, it is opened again, resuming after its last event, so
// notifications sent later still arrive.
TEST_F(HttpTest, TheEventStreamDeliversServerNotifications) {
  struct Case {
    const char* name;
    json::Value scenario;
    std::vector<std::string> methods;  // the notifications that arrive
    std::vector<std::string> gets;     // Last-Event-ID of each GET
    int idle_ms = 0;                   // a proxy closes event streams idle this long
  };
  const std::vector<std::string> progress(3, "notifications/progress");
  const std::string cut = "notifications/message";
  const Case cases[] = {
      {"on the first stream", {{"notifyOnGet", 3}}, progress, {"(none)"}},
      {"after two streams that ended with an event",
       {{"notifyOnGet", 3}, {"getCuts", 2}},
       {cut, cut, progress[0], progress[1], progress[2]},
       {"(none)", "g-1", "g-0"}},
      {"after two streams closed while idle",
       {{"notifyOnGet", 1}, {"notifyOnGetOpen", 3}, {"floodKinds", json::Value::array({"tools"})}},
       {"notifications/tools/list_changed"},
       {"(none)", "(none)", "(none)"},
       kIdleCloseMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = c.scenario;
    sc["getStream"] = true;
    test::HttpServer server(fixture_behind(c.idle_ms), scenario(sc));
    auto h = std::make_shared<Recorder>();
    auto s = rt.block_on([&]() -> Task<std::shared_ptr<Session>> {
      auto url = server.url();
      auto s = co_await open_http(url, h);
      EXPECT_TRUE((co_await s->initialize()).has_value());
      co_return s;
    }());
    EXPECT_TRUE(cv::test::wait_until([&] { return h->count() == c.methods.size(); }, std::chrono::seconds(60)));
    {
      std::lock_guard lk(h->lock);
      EXPECT_EQ(h->methods, c.methods);
    }
    const auto d = rt.block_on(dump(*s));
    EXPECT_EQ(gets_of(d), c.gets);
    expect_gets_paced(d);
  }
}

// The SDK's own server with its example event store, behind a proxy that closes idle event streams: a
// call whose answer comes after the proxy closed its stream again and again is answered, and a
// notification that the server sends after the event stream was closed twice still arrives.
TEST_F(HttpTest, TheSdkServerBehindAProxyThatClosesIdleStreamsIsFollowed) {
  test::HttpServer server(
      test::behind_idle_proxy(kIdleCloseMs, test::node_command("tools/fixture_server/sdk_server.mjs",
                                                               "--resumptions 3 --list-changed-on-get 3")),
      {});
  auto h = std::make_shared<Recorder>();
  auto s = rt.block_on([&]() -> Task<std::shared_ptr<Session>> {
    auto url = server.url();
    auto s = co_await open_http(url, h);
    auto init = co_await s->initialize();
    EXPECT_TRUE(init.has_value()) << (init ? "" : init.error().display());
    co_return s;
  }());
  json::Value slow{{"name", "slow"}};
  auto r = rt.block_on(async::with_timeout(call(*s, "tools/call", slow), std::chrono::seconds(90)));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << (*r).error().display();
  EXPECT_EQ((**r)["content"][0]["text"], "answered after 3 resumptions");
  EXPECT_TRUE(cv::test::wait_until(
      [&] {
        std::lock_guard lk(h->lock);
        return std::ranges::count(h->methods, "notifications/tools/list_changed") == 1;
      },
      std::chrono::seconds(60)));
}

// An event stream that the server ends with nothing new, whatever comes after, is given up after a few
// attempts instead of being opened again for as long as the session lasts; the session answers on.
TEST_F(HttpTest, AnEventStreamThatKeepsEndingIsGivenUp) {
  struct Case {
    const char* name;
    json::Value answers;  // how the GETs are answered in turn
  };
  const Case cases[] = {
      {"ends at once with retry: 0", json::Value::array({"empty"})},
      {"then closes at once", json::Value::array({"empty", "close"})},
      {"then 503", json::Value::array({"empty", 503})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    test::HttpServer server(test::fixture_command("--http"), scenario({{"getStream", true}, {"getAnswers", c.answers}}));
    auto s = rt.block_on([&]() -> Task<std::shared_ptr<Session>> {
      auto s = co_await open_http(server);
      EXPECT_TRUE((co_await s->initialize()).has_value());
      co_return s;
    }());
    EXPECT_TRUE(cv::test::wait_until([&] { return logs.contains(log::Level::Debug, "mcp:http", "Event stream given up"); }));
    json::Value none;
    EXPECT_TRUE(rt.block_on(call(*s, "ping", none)).has_value());
    const auto d = rt.block_on(dump(*s));
    const auto gets = gets_of(d);
    EXPECT_GE(gets.size(), 1u);
    EXPECT_LE(gets.size(), 3u);
    expect_gets_paced(d);
  }
}

TEST_F(HttpTest, AnAuthorizationDemandCarriesTheChallengeAndATokenIsSent) {
  std::string challenge = R"(Bearer resource_metadata="http://127.0.0.1:9/.well-known/oauth-protected-resource", scope="a b")";
  test::HttpServer server(test::fixture_command("--http"),
                          scenario({{"auth", {{"challenge", challenge}, {"token", "tok-1"}}}}));
  rt.block_on([&]() -> Task<void> {
    auto plain = co_await open_http(server);
    auto refused = co_await plain->initialize();
    CO_ASSERT_FALSE(refused.has_value());
    const Error* demand = refused.error().find(Error::Kind::AuthorizationRequired);
    CO_ASSERT_TRUE(demand != nullptr);
    EXPECT_EQ(demand->www_authenticate(), challenge);

    HttpOptions options;
    options.auth = std::make_shared<StaticToken>("tok-1");
    auto url = server.url();
    std::shared_ptr<ClientHandler> h = std::make_shared<Recorder>();
    auto authorised = co_await open_http(std::move(url), std::move(h), std::move(options));
    CO_ASSERT_TRUE((co_await authorised->initialize()).has_value());
    auto d = co_await dump(*authorised);
    EXPECT_EQ(d["requests"].back()["headers"]["authorization"], "Bearer tok-1");
  }());
}

TEST_F(HttpTest, FailuresBeforeAnyMcpAnswerAreTransportErrors) {
  test::HttpServer not_mcp(test::fixture_command("--http"), scenario({{"httpStatus", 500}}));
  struct Case {
    std::string url;
    std::string text;
  };
  // A port that was just free: nothing listens there.
  int free_port;
  {
    test::HttpServer gone(test::fixture_command("--http"), {});
    free_port = gone.port();
  }
  for (const auto& c : {Case{not_mcp.url(), "HTTP 500"}, Case{"http://127.0.0.1:" + std::to_string(free_port) + "/mcp", ""}}) {
    SCOPED_TRACE(c.url);
    rt.block_on([&]() -> Task<void> {
      auto h = std::make_shared<Recorder>();
      auto s = co_await open_http(c.url, h);
      auto r = co_await s->initialize();
      CO_ASSERT_FALSE(r.has_value());
      const Error* cause = r.error().find(Error::Kind::Transport);
      CO_ASSERT_TRUE(cause != nullptr);
      EXPECT_NE(cause->display().find(c.text), std::string::npos) << cause->display();
    }());
  }
  EXPECT_FALSE(open_streamable_http("ftp://127.0.0.1/mcp").has_value());
}

// The URL as a user pastes it reaches the server as a browser would read it; what cannot be read so is
// refused before any connection.
TEST_F(HttpTest, TheUrlIsReadAsABrowserReadsIt) {
  test::HttpServer server(test::fixture_command("--http"), {});
  const std::string port = std::to_string(server.port());
  for (const std::string& url : std::vector<std::string>{"  " + server.url() + "\n", "HTTP://127.0.0.1:" + port + "/mcp",
                                                         "http:127.0.0.1:" + port + "\\mcp",
                                                         "http://127.0.0.1:" + port + "/x/../mcp#part"}) {
    SCOPED_TRACE(url);
    rt.block_on([&]() -> Task<void> {
      auto s = co_await open_http(url, std::make_shared<Recorder>());
      auto r = co_await s->initialize();
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }());
  }
  for (const char* url : {"mailto:a@b", "127.0.0.1/mcp", "http://a b/mcp", "http://xn--/mcp", "file:///mcp"})
    EXPECT_FALSE(open_streamable_http(url).has_value()) << url;
}

// https: a certificate nobody vouches for is refused; the same one, trusted, for the wrong name too.
TEST_F(HttpTest, HttpsRefusesUntrustedOrMismatchedCertificates) {
  auto dir = std::filesystem::temp_directory_path() / ("cv-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                    "subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto env = scenario(json::Value::object());
  env["FIXTURE_TLS_KEY"] = key;
  env["FIXTURE_TLS_CERT"] = cert;
  test::HttpServer server(test::fixture_command("--http"), env);
  std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/mcp";
  std::string by_ip = "https://127.0.0.1:" + std::to_string(server.port()) + "/mcp";

  auto attempt = [&](const std::string& url) {
    return rt.block_on([&]() -> Task<std::expected<json::Value, Error>> {
      auto h = std::make_shared<Recorder>();
      auto s = co_await open_http(url, h);
      co_return co_await s->initialize();
    }());
  };
  auto untrusted = attempt(by_name);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().display().find("certificate verify failed"), std::string::npos) << untrusted.error().display();

  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string saved_value = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto trusted = attempt(by_name);
  auto wrong_name = attempt(by_ip);
  if (saved) ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(trusted.has_value()) << (trusted ? "" : trusted.error().display());
  EXPECT_FALSE(wrong_name.has_value());
  std::filesystem::remove_all(dir);
}

// A server that dies while answering fails that call; the calls after it fail too, nothing hangs.
TEST_F(HttpTest, AServerThatDiesFailsTheCallInFlightAndTheNext) {
  for (const char* mode : {"sse", "json"}) {
    SCOPED_TRACE(mode);
    test::HttpServer server(test::fixture_command("--http"), scenario({{"response", mode}}));
    rt.block_on([&]() -> Task<void> {
      auto s = co_await open_http(server);
      CO_ASSERT_TRUE((co_await s->initialize()).has_value());
      json::Value crash{{"name", "crash"}};
      auto r = co_await call(*s, "tools/call", crash);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Error::Kind::Transport) << r.error().display();
      json::Value none;
      auto next = co_await call(*s, "ping", none);
      EXPECT_FALSE(next.has_value());
    }());
  }
}

// A peer that streams one event without ever ending it: the call fails once the event outgrows what a
// transport takes, instead of the event being buffered for as long as the peer keeps sending.
TEST_F(HttpTest, AnEventThatNeverEndsFailsTheCall) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/mcp";
  async::TaskSet server(rt.executor());
  server.spawn([](tcp::acceptor acceptor) -> Task<void> {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string in;
    auto reading = asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", kTuple);
    co_await std::move(reading);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: ";
    auto writing = asio::async_write(socket, asio::buffer(head), kTuple);
    co_await std::move(writing);
    // 80 MiB of one data line, then the end of the stream.
    std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 80 * 16; ++i) {
      auto more = asio::async_write(socket, asio::buffer(piece), kTuple);
      auto [ec, n] = co_await std::move(more);
      if (ec) co_return;
    }
  }(std::move(acceptor)));
  auto r = rt.block_on([&]() -> Task<std::expected<json::Value, Error>> {
    auto h = std::make_shared<Recorder>();
    auto s = co_await open_http(url, h);
    co_return co_await s->initialize();
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("exceeds"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace cv::mcp
