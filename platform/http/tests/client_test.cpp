/*
 * Exercises the HTTP client end to end, for the most part against a small coroutine server on
 * loopback. A test gives TestServer a handler that reads the request through Conn and writes raw
 * response bytes, while the fixture's run blocks the test thread until the client's coroutine
 * ends. Handlers run on the fixture's runtime, so what they share with a test passes through a
 * promise, a channel or a mutex. The TLS tests add a certificate authority made once per process
 * with the openssl tool and trusted through an environment variable that is set before the client
 * is created.
 */
#include <cv/async/async.hpp>
#include <cv/http/client.hpp>
#include <cv/http/sse.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <future>
#include <string>
#include <vector>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using cv::async::Task;
using cv::http::Error;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so a peer that closes
// is an ordinary result in the handlers.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One accepted connection of the loopback test server, plain or TLS.
class Conn {
 public:
  // tls_ stays null here, and that is what the other methods test to pick the plain or the TLS
  // stream.
  explicit Conn(tcp::socket s) : plain_(std::move(s)) {}
  Conn(tcp::socket s, ssl::context& ctx) : tls_(std::make_unique<ssl::stream<tcp::socket>>(std::move(s), ctx)) {}

  // Has to succeed before any read or write on a TLS connection. accept_loop skips the handler
  // when this returns false; a plain connection has nothing to negotiate and returns true at once.
  Task<bool> handshake() {
    if (!tls_) co_return true;
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::server, kTuple);
    co_return !ec;
  }

  // The request head (up to the blank line) and a Content-Length body.
  Task<std::pair<std::string, std::string>> read_request() {
    // async_read_until may read beyond the blank line. n counts only up to its end, so whatever
    // follows in in_ is already the start of the body.
    auto [ec, n] = tls_ ? co_await asio::async_read_until(*tls_, asio::dynamic_buffer(in_), "\r\n\r\n", kTuple)
                        : co_await asio::async_read_until(plain_, asio::dynamic_buffer(in_), "\r\n\r\n", kTuple);
    // A failed read gives two empty strings, so the handler carries on without an exception.
    if (ec) co_return std::pair<std::string, std::string>{};
    std::string head = in_.substr(0, n);
    in_.erase(0, n);
    std::size_t length = 0;
    // "Content-Length: " is 16 characters long, so the substring starts at the first digit and
    // stoul stops at the CR. Without the field the length stays 0 and no body is awaited.
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    // Part of the body may have arrived with the head, so only the rest is read. If the peer
    // closes early the loop ends and the body is shorter than announced.
    while (in_.size() < length) {
      if (co_await read_more() == 0) break;
    }
    std::string body = in_.substr(0, length);
    in_.erase(0, std::min(length, in_.size()));
    co_return std::pair{head, body};
  }

  // A view, so that literals pass without a temporary std::string in the caller's co_await expression.
  Task<void> write(std::string_view view) {
    // The copy lives in the coroutine frame and stays valid while the write is suspended. The
    // result of the write is dropped, so a client that hangs up in the middle of a long reply does
    // not make the handler throw.
    std::string data(view);
    if (tls_)
      co_await asio::async_write(*tls_, asio::buffer(data), kTuple);
    else
      co_await asio::async_write(plain_, asio::buffer(data), kTuple);
  }

  // Bytes read, 0 once the peer has closed.
  Task<std::size_t> read_more() {
    char buf[4096];
    auto [ec, n] = tls_ ? co_await tls_->async_read_some(asio::buffer(buf), kTuple)
                        : co_await plain_.async_read_some(asio::buffer(buf), kTuple);
    // Every error counts as the end, not only an orderly close, so loops that read until 0 also
    // stop on a reset connection or a TLS stream cut short.
    if (ec) co_return 0;
    in_.append(buf, n);
    co_return n;
  }

  // Closes the TCP socket with no TLS shutdown first. Only one of the two sockets is ever open;
  // closing the other has no effect, and errors are ignored.
  void close() {
    boost::system::error_code ignored;
    if (tls_) tls_->lowest_layer().close(ignored);
    plain_.close(ignored);
  }

 private:
  // A socket cannot be built without an executor, so this one gets the system executor for the TLS
  // case, where it is never opened.
  tcp::socket plain_{asio::system_executor()};
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  // Bytes received but not yet consumed. read_request takes from the front and read_more appends,
  // so surplus bytes are kept for the next call.
  std::string in_;
};

using Handler = std::function<Task<void>(Conn&)>;

// Serves every connection on 127.0.0.1 (ephemeral port) with `handler`. The acceptor lives in the accept
// task, so that cancelling the tasks on destruction never races a destroyed socket; the task reaches the set
// through a weak reference, since the set does not wait for it to unwind.
class TestServer {
 public:
  // The TLS context is only borrowed and is used for each new connection, so the caller has to
  // keep it alive longer than the server.
  TestServer(cv::async::Executor ex, Handler handler, ssl::context* tls = nullptr)
      : tasks_(std::make_shared<cv::async::TaskSet>(ex)) {
    // Port 0 lets the system choose a free port. This constructor also binds and listens, so a
    // client may connect before accept_loop has run; its connection waits in the backlog.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read the port before the acceptor is moved into the accept task on the next line.
    port_ = acceptor.local_endpoint().port();
    tasks_->spawn(accept_loop(std::move(acceptor), std::move(handler), tls, tasks_));
  }
  unsigned short port() const { return port_; }
  // The host can be varied while the port stays the same, which lets the TLS test reach one server
  // under a name that its certificate covers and one that it does not.
  std::string url(const std::string& path, const char* scheme = "http", const char* host = "127.0.0.1") const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port()) + path;
  }

 private:
  static Task<void> accept_loop(tcp::acceptor acceptor, Handler handler, ssl::context* tls,
                                std::weak_ptr<cv::async::TaskSet> weak) {
    for (;;) {
      // Plain use_awaitable throws on failure, so a cancelled accept leaves this endless loop by
      // way of the exception.
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      auto tasks = weak.lock();
      if (!tasks) co_return;
      // The lambda captures nothing and takes everything as parameters, because parameters are
      // stored in the coroutine frame. Captures would sit in the temporary lambda object, which is
      // gone while the coroutine still runs. Each connection also gets its own copy of the handler
      // this way. The coroutine lambdas passed to run below follow the same pattern.
      tasks->spawn([](tcp::socket s, Handler h, ssl::context* tls) -> Task<void> {
        auto conn = tls ? std::make_unique<Conn>(std::move(s), *tls) : std::make_unique<Conn>(std::move(s));
        if (co_await conn->handshake()) co_await h(*conn);
      }(std::move(socket), handler, tls));
    }
  }
  unsigned short port_ = 0;
  std::shared_ptr<cv::async::TaskSet> tasks_;
};

class HttpClient : public ::testing::Test {
 protected:
  // Being a fixture member, the runtime is new for each test and is destroyed after the test's
  // local servers and clients.
  cv::async::Runtime rt{4};
  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }
};

// The leading CR LF makes the name match only at the start of a line, never inside the request
// line or a value. The 4 added to the name's length covers that CR LF and the ": ", so for "Host"
// the value starts 8 characters after the match. The name must be spelled as the client sent it.
std::string field_of(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<missing>";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(HttpClient, PostsJsonAndReadsAJsonReply) {
  std::promise<std::pair<std::string, std::string>> seen;
  TestServer server(rt.executor(), [&seen](Conn& c) -> Task<void> {
    // A promise accepts one value only, so this handler is good for a single request. It is set
    // before the reply goes out, so the future is ready once fetch has succeeded.
    seen.set_value(co_await c.read_request());
    std::string body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nmcp-session-id: abc\r\n"
                        "Link: <a>\r\nLINK: <b>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await c.write(reply);
  });
  cv::http::Client client(rt.executor());
  cv::http::Request req{.method = "POST", .url = server.url("/mcp?x=1")};
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json, text/event-stream");
  req.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto res = run(client.fetch(req));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // The server wrote the name in lower case, and Link in two spellings: lookups must ignore case
  // and get_all must keep the order of arrival.
  EXPECT_EQ(res->headers.get("Mcp-Session-Id"), "abc");
  EXPECT_EQ(res->headers.get_all("link"), (std::vector<std::string>{"<a>", "<b>"}));
  EXPECT_EQ(res->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");

  auto [head, body] = seen.get_future().get();
  EXPECT_TRUE(head.starts_with("POST /mcp?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_EQ(field_of(head, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(field_of(head, "Content-Type"), "application/json");
  EXPECT_EQ(field_of(head, "Accept"), "application/json, text/event-stream");
  EXPECT_EQ(body, req.body);
}

// The server writes the next piece only after the client has seen the previous one, so each read proves
// that the body is handed out as it arrives.
TEST_F(HttpClient, StreamsAChunkedBodyIncrementally) {
  auto [go_tx, go_rx] = cv::async::make_channel<int>(rt.executor(), 1);
  TestServer server(rt.executor(), [&go_rx](Conn& c) -> Task<void> {
    co_await c.read_request();
    // Sends one complete chunk and leaves the body open, so the client can only go on if it hands
    // out "hello" without waiting for the end.
    co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    co_await go_rx.receive();
    co_await c.write("6\r\n world\r\n0\r\n\r\n");
  });
  cv::http::Client client(rt.executor());
  auto pieces = run([](cv::http::Client& client, std::string url, cv::async::Sender<int> go) -> Task<std::vector<std::string>> {
    std::vector<std::string> got;
    cv::http::Request req{.url = url};
    auto res = co_await client.send(std::move(req));
    if (!res) co_return std::vector<std::string>{"error: " + res.error().message};
    for (;;) {
      auto piece = co_await (*res)->read_some();
      if (!piece) co_return std::vector<std::string>{"error: " + piece.error().message};
      // A result that holds no piece marks the regular end of the body, as opposed to the error
      // handled above.
      if (!*piece) break;
      got.push_back(**piece);
      co_await go.send(1);
    }
    co_return got;
  }(client, server.url("/stream"), go_tx));
  EXPECT_EQ(pieces, (std::vector<std::string>{"hello", " world"}));
}

TEST_F(HttpClient, ReadsAnEventStreamEventByEvent) {
  auto [go_tx, go_rx] = cv::async::make_channel<int>(rt.executor(), 1);
  TestServer server(rt.executor(), [&go_rx](Conn& c) -> Task<void> {
    co_await c.read_request();
    co_await c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The first string sets id 1. The second opens with a comment and a blank line, which yield no
    // event because no data was collected. Its two data lines are then joined with a newline, and
    // since it names no id it still reports 1.
    const std::vector<std::string> events{"id: 1\ndata: {\"n\":1}\n\n", ": ping\n\nevent: message\ndata: {\"n\":\ndata: 2}\n\n"};
    for (const auto& e : events) {
      std::ostringstream chunk;
      // Chunk sizes are written in hexadecimal: the first event is 21 bytes long and is announced
      // as 15.
      chunk << std::hex << e.size() << "\r\n" << e << "\r\n";
      std::string framed = chunk.str();
      co_await c.write(framed);
      // Each string holds exactly one event with data, and the client signals once per event, so
      // the number of receives matches the number of sends. A string that produced no event would
      // leave the handler waiting here.
      co_await go_rx.receive();
    }
    co_await c.write("0\r\n\r\n");
  });
  cv::http::Client client(rt.executor());
  auto datas = run([](cv::http::Client& client, std::string url, cv::async::Sender<int> go) -> Task<std::vector<std::string>> {
    std::vector<std::string> got;
    cv::http::Request req{.url = url};
    req.headers.set("Accept", "text/event-stream");
    auto res = co_await client.send(std::move(req));
    if (!res) co_return got;
    EXPECT_EQ((*res)->headers().get("content-type"), "text/event-stream");
    cv::http::SseParser parser;
    for (;;) {
      auto piece = co_await (*res)->read_some();
      if (!piece || !*piece) break;
      for (auto& e : parser.feed(**piece)) {
        got.push_back(e.id + "|" + e.data);
        co_await go.send(1);
      }
    }
    co_return got;
  }(client, server.url("/mcp"), go_tx));
  EXPECT_EQ(datas, (std::vector<std::string>{"1|{\"n\":1}", "1|{\"n\":\n2}"}));
}

// A 401 is a normal response and not an Error. Both challenges must be kept, although the two
// field names differ in case.
TEST_F(HttpClient, UnauthorizedShowsEveryChallenge) {
  TestServer server(rt.executor(), [](Conn& c) -> Task<void> {
    co_await c.read_request();
    co_await c.write(
        "HTTP/1.1 401 Unauthorized\r\n"
        "WWW-Authenticate: Bearer resource_metadata=\"https://as.example/.well-known/oauth-protected-resource\"\r\n"
        "www-authenticate: Basic realm=\"x\"\r\nContent-Length: 12\r\n\r\nunauthorized");
  });
  cv::http::Client client(rt.executor());
  auto res = run(client.fetch(cv::http::Request{.method = "POST", .url = server.url("/mcp")}));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->headers.get_all("WWW-Authenticate"),
            (std::vector<std::string>{"Bearer resource_metadata=\"https://as.example/.well-known/oauth-protected-resource\"",
                                      "Basic realm=\"x\""}));
  EXPECT_EQ(res->body, "unauthorized");
}

TEST_F(HttpClient, ReportsAFailedConnection) {
  unsigned short closed_port;
  {
    // Port 0 yields a free port, and leaving the block closes the acceptor again. With nothing
    // listening there, the connection attempt is refused.
    tcp::acceptor probe(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  cv::http::Client client(rt.executor());
  auto res = run(client.send(cv::http::Request{.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Connect);
  EXPECT_NE(res.error().message.find("refused"), std::string::npos) << res.error().message;
}

TEST_F(HttpClient, RejectsBadRequestsBeforeConnecting) {
  struct Case {
    const char* name;
    cv::http::Request req;
  };
  cv::http::Request injected{.url = "http://127.0.0.1:9/"};
  // The CR LF would end this field and start a second one on the wire. Headers::add stores the
  // value unchecked, so the refusal has to come from send.
  injected.headers.add("X-Evil", "a\r\nInjected: 1");
  const std::vector<Case> cases{
      {"not a URL", {.url = "::nope"}},
      {"unsupported scheme", {.url = "ftp://127.0.0.1/x"}},
      {"CR LF in a header value", injected},
      {"bad method", {.method = "GE T", .url = "http://127.0.0.1:9/"}},
  };
  cv::http::Client client(rt.executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = run(client.send(c.req));
    ASSERT_FALSE(res);
    // The kind tells a rejection up front from a failed attempt, which would be reported as
    // Connect.
    EXPECT_EQ(res.error().kind, Error::Kind::InvalidRequest) << res.error().message;
  }
}

// A URL as a user or a server's metadata may write it: the client reaches the host a browser would, with
// the target and Host field of that reading, and a name that merely begins like an address stays a name.
TEST_F(HttpClient, ConnectsToTheHostTheUrlNames) {
  // Guards heads, which the handler fills on the runtime while the test thread reads it.
  std::mutex mutex;
  std::vector<std::string> heads;
  TestServer server(rt.executor(), [&](Conn& c) -> Task<void> {
    auto [head, body] = co_await c.read_request();
    {
      std::lock_guard lock(mutex);
      heads.push_back(head);
    }
    co_await c.write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url, request_line, host;
  };
  // The first URL loses its outer white space and fragment, "/a/../mcp" becomes "/mcp" and the
  // inner space becomes %20. The second has no slashes after the scheme and uses backslashes as
  // separators. In the third, 0x7f is 127 and the final 1 fills the remaining three bytes, which
  // makes 127.0.0.1. The last one lowers the case of the host but leaves %7e as written.
  const std::vector<Case> cases = {
      {"  HTTP://127.0.0.1:" + port + "/a/../mcp?q r#frag\n", "GET /mcp?q%20r HTTP/1.1", "127.0.0.1:" + port},
      {"http:127.0.0.1:" + port + "\\x\\y", "GET /x/y HTTP/1.1", "127.0.0.1:" + port},
      {"http://0x7f.1:" + port + "/", "GET / HTTP/1.1", "127.0.0.1:" + port},
      {"http://LOCALHOST:" + port + "/%7e", "GET /%7e HTTP/1.1", "localhost:" + port},
  };
  cv::http::Client client(rt.executor());
  // These names start like an address but end in the reserved label "invalid", which is not meant
  // to resolve; in the third, %2e stands for a dot. They run first, so that heads must still be
  // empty afterwards.
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.1.invalid:" + port + "/",
                                                         "http://127.0.0.1.invalid./",
                                                         "http://127.0.0.1%2einvalid:" + port + "/"}) {
    auto res = run(client.fetch(cv::http::Request{.url = url}));
    ASSERT_FALSE(res) << url << " reached " << res->status;
    // Refused would mean a connection attempt to 127.0.0.1; the name must fail to resolve instead.
    EXPECT_EQ(res.error().message.find("refused"), std::string::npos) << url << ": " << res.error().message;
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(heads.empty()) << "a name was taken for the address it starts with";
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto res = run(client.fetch(cv::http::Request{.url = c.url}));
    ASSERT_TRUE(res) << c.url << ": " << res.error().message;
    EXPECT_EQ(res->status, 204);
    // Take the lock only after run has returned. Holding it during the request would block the
    // handler before it replies, and the fetch could not finish.
    std::lock_guard lock(mutex);
    // Each case adds exactly one request, which is why heads[i] belongs to cases[i].
    ASSERT_EQ(heads.size(), i + 1) << c.url;
    EXPECT_TRUE(heads[i].starts_with(c.request_line + "\r\n")) << c.url << ": " << heads[i];
    EXPECT_EQ(field_of(heads[i], "Host"), c.host) << c.url;
  }
}

TEST_F(HttpClient, BodyFailures) {
  struct Case {
    const char* name;
    std::string reply;
    // Body limit in bytes that is passed to fetch.
    std::size_t limit;
    Error::Kind want;
  };
  // The first reply announces 10 bytes and delivers 3; the second lacks the closing zero-size
  // chunk. The third is well formed, but its 10 bytes exceed the limit of 5. The last sends 2 MiB
  // of chunk extension without a line end, so it must fail as TooLarge although not one body byte
  // has been delivered.
  const std::vector<Case> cases{
      {"connection closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 100, Error::Kind::Protocol},
      {"chunked stream cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 100, Error::Kind::Protocol},
      {"over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 5, Error::Kind::TooLarge},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 100, Error::Kind::Protocol},
      {"endless chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(2 << 20, 'a'), 100,
       Error::Kind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is copied into the handler, so the handler does not depend on the loop variable.
    TestServer server(rt.executor(), [reply = c.reply](Conn& conn) -> Task<void> {
      co_await conn.read_request();
      co_await conn.write(reply);
      // Closing right after the reply is what cuts the first two cases short; on an open
      // connection the client would keep waiting for the rest.
      conn.close();
    });
    cv::http::Client client(rt.executor());
    auto res = run(client.fetch(cv::http::Request{.url = server.url("/")}, c.limit));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, c.want) << res.error().message;
  }
}

// With neither a Content-Length nor chunked encoding, the body runs until the connection closes.
// The close is therefore a regular end here, unlike the one in the middle of a body in
// BodyFailures.
TEST_F(HttpClient, BodyEndsAtCloseWithoutLength) {
  TestServer server(rt.executor(), [](Conn& conn) -> Task<void> {
    co_await conn.read_request();
    co_await conn.write("HTTP/1.1 200 OK\r\n\r\nuntil close");
    conn.close();
  });
  cv::http::Client client(rt.executor());
  auto res = run(client.fetch(cv::http::Request{.url = server.url("/")}));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "until close");
}

// ---------- TLS ----------

struct Pki {
  std::filesystem::path dir;
  std::string ca, cert, key;
  // Removes the keys and certificates with the overload that reports errors through a code, since
  // a destructor should not throw.
  ~Pki() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

// Runs openssl on the first call only; the TLS tests that follow in the same process reuse the
// files. The static object deletes its directory when the program exits.
const Pki& throwaway_pki() {
  static Pki pki = [] {
    Pki p;
    char tmpl[] = "/tmp/cv_http_tls_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a literal.
    p.dir = ::mkdtemp(tmpl);
    std::ofstream(p.dir / "ext.cnf") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
    const std::string d = p.dir.string();
    // Three steps that build on each other: a self-signed CA, a key and signing request for the
    // server, and the certificate the CA issues from that request. The && stops at the first step
    // that fails.
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Corvallen Test CA' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf";
    // The parentheses group the steps so that the redirection captures the output of all of them,
    // not just the last.
    const std::string cmd = "(" + script + ") > '" + d + "/openssl.log' 2>&1";
    // ADD_FAILURE marks the test as failed but does not leave the function, so the paths are
    // filled in either way.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl failed, see " << d << "/openssl.log";
    p.ca = d + "/ca.pem";
    p.cert = d + "/server.pem";
    p.key = d + "/server.key";
    return p;
  }();
  return pki;
}

// Points OpenSSL's default trust store at `file` for clients created meanwhile.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& file) {
    // The optional keeps a variable that was unset apart from one that was set but empty, so the
    // destructor can restore either state.
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~ScopedCertFile() {
    if (saved_)
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> saved_;
};

std::unique_ptr<ssl::context> server_tls_context() {
  const auto& pki = throwaway_pki();
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  // These overloads throw on error, so a missing or unreadable file shows up here and not as a
  // puzzling handshake failure.
  ctx->use_certificate_chain_file(pki.cert);
  ctx->use_private_key_file(pki.key, ssl::context::pem);
  return ctx;
}

TEST_F(HttpClient, HttpsVerifiesTheServer) {
  const auto& pki = throwaway_pki();
  auto server_tls = server_tls_context();
  // Declared after server_tls and so destroyed before it, as the server only borrows the context.
  TestServer server(
      rt.executor(),
      [](Conn& c) -> Task<void> {
        co_await c.read_request();
        co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
      },
      server_tls.get());

  struct Case {
    const char* name;
    // False points the trust store at a file that does not exist, so the issuer is unknown.
    bool trust_ca;
    const char* host;
    std::string want;  // body, or the detail of the verification failure
  };
  const std::vector<Case> cases{
      {"unknown issuer", false, "localhost", "unable to get local issuer certificate"},
      {"trusted through SSL_CERT_FILE", true, "localhost", "secure"},
      {"name does not match the certificate", true, "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCertFile trust(c.trust_ca ? pki.ca : (pki.dir / "none.pem").string());  // else an empty store
    cv::http::Client client(rt.executor());
    auto res = run(client.fetch(cv::http::Request{.url = server.url("/", "https", c.host)}));
    // want doubles as the switch: "secure" is the body of a successful reply, and any other text
    // must appear in the error message.
    if (c.want == "secure") {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body, "secure");
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, Error::Kind::Tls);
      EXPECT_NE(res.error().message.find("certificate verify failed"), std::string::npos) << res.error().message;
      EXPECT_NE(res.error().message.find(c.want), std::string::npos) << res.error().message;
    }
  }
}

// A task that gives up on a response (time limit, cancellation) closes the connection.
TEST_F(HttpClient, AbandonedRequestsCloseTheConnection) {
  struct Case {
    const char* name;
    bool send_headers;  // else the server never answers and the wait is for the headers
    bool tls;
  };
  const std::vector<Case> cases{
      {"waiting for the body", true, false},
      {"waiting for the headers", false, false},
      {"waiting for the body over TLS", true, true},
      {"waiting for the headers over TLS", false, true},
  };
  auto server_tls = server_tls_context();
  ScopedCertFile trust(throwaway_pki().ca);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose handler keeps a reference to it.
    std::promise<void> peer_closed;
    TestServer server(rt.executor(), [&peer_closed, c](Conn& conn) -> Task<void> {
      co_await conn.read_request();
      if (c.send_headers) co_await conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
      // The client sends nothing after its request, so this loop waits until the connection ends
      // and read_more returns 0. Only then is the promise set.
      while (co_await conn.read_more() > 0) {
      }
      peer_closed.set_value();
    }, c.tls ? server_tls.get() : nullptr);
    cv::http::Client client(rt.executor());
    // Gives true if the operation finished within the limit and false if it was abandoned. A send
    // that fails early also gives true, so a broken setup fails the test instead of passing as a
    // timeout.
    auto finished = run([](cv::http::Client& client, std::string url, bool headers_first) -> Task<bool> {
      // The tasks and the limit are named first: g++ 12 mishandles temporaries inside a co_await expression.
      // Long enough for the request to reach the server even on a loaded machine: abandoning it
      // during the TLS handshake would never reach the handler that watches for the close.
      std::chrono::milliseconds limit = 1000ms;
      if (!headers_first) {
        auto sending = [](cv::http::Client& client, std::string url) -> Task<void> {
          cv::http::Request req{.url = url};
          co_await client.send(std::move(req));
        }(client, url);
        // The client is still waiting for the headers when the limit expires, so send itself is
        // what gets cancelled.
        co_return co_await cv::async::with_timeout(std::move(sending), limit);
      }
      cv::http::Request req{.url = url};
      auto res = co_await client.send(std::move(req));
      if (!res) co_return true;
      // Wraps read_some in a Task<void> whose result is ignored. The response stays owned by the
      // outer coroutine, so the reference is valid for the whole read.
      auto read = [](cv::http::Response& r) -> Task<void> { co_await r.read_some(); };
      auto reading = read(**res);
      co_return co_await cv::async::with_timeout(std::move(reading), limit);
    }(client, c.tls ? server.url("/", "https", "localhost") : server.url("/"), c.send_headers));
    EXPECT_FALSE(finished);
    // The 30 seconds are only an upper bound; the wait ends as soon as the handler has seen the
    // close.
    EXPECT_EQ(peer_closed.get_future().wait_for(30s), std::future_status::ready);
  }
}

// Children of the program (stdio servers, the browser) must not inherit its connections.
TEST_F(HttpClient, ItsConnectionsAreCloseOnExec) {
  auto [go_tx, go_rx] = cv::async::make_channel<int>(rt.executor(), 1);
  TestServer server(rt.executor(), [&go_rx](Conn& c) -> Task<void> {
    co_await c.read_request();
    co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    // Keeps the body unfinished until the client has listed its sockets, so the connection is sure
    // to be in use at that moment.
    co_await go_rx.receive();
    co_await c.write("0\r\n\r\n");
  });
  // Our side of every connection to the server, and whether each is close-on-exec.
  auto client_sockets = [&server] {
    std::vector<bool> cloexec;
    // Linux lists the open descriptors of the process here, one entry named by number for each.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      // getpeername fails for files and listening sockets, so those are skipped. The server's end
      // of the connection is in this process too, but its peer port is the client's own port, so
      // comparing with server.port() keeps only the client's side.
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
          ntohs(peer.sin_port) == server.port())
        cloexec.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return cloexec;
  };
  cv::http::Client client(rt.executor());
  auto seen = run([](cv::http::Client& client, std::string url, cv::async::Sender<int> go,
                     decltype(client_sockets) sockets) -> Task<std::vector<bool>> {
    cv::http::Request req{.url = url};
    auto res = co_await client.send(std::move(req));
    // An empty list differs from the expected one, so a failed request fails the test as well.
    if (!res) co_return std::vector<bool>{};
    // Taken after the headers have arrived and before the handler is released, while the
    // connection must still be open.
    auto open = sockets();
    co_await go.send(1);
    while (true) {
      auto piece = co_await (*res)->read_some();
      if (!piece || !*piece) break;
    }
    co_return open;
  }(client, server.url("/"), go_tx, client_sockets));
  // Exactly one connection, with the flag set; a second socket or a missing flag would both show
  // up here.
  EXPECT_EQ(seen, std::vector<bool>{true});
}

}  // namespace
