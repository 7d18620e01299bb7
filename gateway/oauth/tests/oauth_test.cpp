// The sign-in's own pieces against real sockets, a real database file and our test authorization server
// (tools/oauth_as, run with node), with the stub browser opener first on PATH.
#include <cv/async/runtime.hpp>
#include <cv/async/timeout.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/oauth/callback.hpp>
#include <cv/gateway/oauth/credential_store.hpp>
#include <cv/gateway/oauth/oauth.hpp>
#include <cv/http/client.hpp>
#include <cv/json/json.hpp>
#include <cv/log/log.hpp>
#include <cv/testing/wait.hpp>
#include <cv/util/temp_dir.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

extern char** environ;

namespace cv::oauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool port_listens(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Children of this process that have exited but were not reaped.
int zombie_children() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++n;
  }
  return n;
}

struct Answer {
  int status = 0;
  std::string body;
};

async::Task<Answer> request(std::string method, std::string url, std::string body = {}) {
  auto ex = co_await async::current_executor();
  http::Client client(ex);
  http::Request req{.method = std::move(method), .url = std::move(url), .body = std::move(body)};
  auto res = co_await client.fetch(std::move(req));
  if (!res) co_return Answer{0, res.error().message};
  co_return Answer{res->status, res->body};
}

using TempDir = cv::util::TempDir;

// ---------- the callback server ----------

class CallbackTest : public ::testing::Test {
 protected:
  async::Runtime rt{2};

  // A callback server for `state` on a free port; its base URL.
  std::string serve(std::shared_ptr<CallbackState> state, std::optional<CallbackServer>& server) {
    auto listener = bind_callback_listener(rt.executor());
    EXPECT_TRUE(listener.has_value());
    const auto port = listener->port;
    auto started = rt.block_on(start_callback_server(std::move(*listener), std::move(state)));
    EXPECT_TRUE(started.has_value());
    server = *started;
    EXPECT_TRUE(port_listens(port));
    return "http://127.0.0.1:" + std::to_string(port);
  }
  void stop(std::optional<CallbackServer>& server) { rt.block_on(stop_callback_server(*server)); }
};

// No child of the process (a stdio server, the browser) may hold the callback's port or a browser's connection.
TEST_F(CallbackTest, ItsSocketsAreCloseOnExec) {
  std::optional<CallbackServer> server;
  const std::string base = serve(std::make_shared<CallbackState>("http://127.0.0.1:1/oauth/callback", "the-state"), server);
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  const int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(browser, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in own{};
  socklen_t own_len = sizeof own;
  ASSERT_EQ(::getsockname(browser, reinterpret_cast<sockaddr*>(&own), &own_len), 0);
  // The server's sockets on its port (the listener, the connection it accepted from `browser`, maybe others
  // that are closing): whether the browser's has been accepted, and whether each is close-on-exec.
  auto server_side = [&] {
    bool accepted = false;
    std::vector<bool> cloexec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in local{}, peer{};
      socklen_t len = sizeof local, peer_len = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
          ntohs(local.sin_port) != port)
        continue;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 && peer.sin_port == own.sin_port)
        accepted = true;
      cloexec.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return std::pair{accepted, cloexec};
  };
  // The flag is set just after accept returns (Asio has no accept4), so the check waits for that moment.
  std::vector<bool> seen;
  EXPECT_TRUE(cv::test::wait_until([&] {
    auto [accepted, cloexec] = server_side();
    seen = cloexec;
    return accepted && std::count(seen.begin(), seen.end(), false) == 0;
  }, 5s));
  EXPECT_GE(seen.size(), 2u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
  ::close(browser);
  stop(server);
}

TEST_F(CallbackTest, TheRedirectsQueryBecomesTheCallbackUrlOrTheFailure) {
  const std::string success = "<h1>Authorization complete</h1><p>You can close this window.</p>";
  const std::string failure = "<h1>Authorization failed</h1><p>Return to Corvallen and try again.</p>";
  struct Case {
    std::string query;
    std::string page;
    std::optional<std::string> url;    // the callback URL handed on
    std::optional<std::string> error;  // or the failure
  };
  const std::string redirect = "http://127.0.0.1:1/oauth/callback";
  const Case cases[] = {
      {"code=a%20b&state=s%2B1&iss=https%3A%2F%2Fas&other=x", success,
       redirect + "?code=a+b&state=s%2B1&iss=https%3A%2F%2Fas", std::nullopt},
      {"iss=i&code=c", success, redirect + "?code=c&iss=i", std::nullopt},
      {"", success, redirect, std::nullopt},
      {"error_description=ignored&code=c", success, redirect + "?code=c", std::nullopt},
      {"error=access_denied&code=c", failure, std::nullopt, "Authorization was rejected: access_denied"},
      {"error=access_denied&error_description=User+said+no", failure, std::nullopt, "Authorization was rejected: User said no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto state = std::make_shared<CallbackState>(redirect);
    std::optional<CallbackServer> server;
    auto base = serve(state, server);
    auto answer = rt.block_on(request("GET", base + "/oauth/callback?" + c.query));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.page);
    auto got = rt.block_on(state->wait(1s));
    if (c.url) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.url);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), "Authentication error: " + *c.error);
    }
    stop(server);
  }
}

TEST_F(CallbackTest, OnlyTheFirstCallbackWithTheSignInsStateCounts) {
  auto state = std::make_shared<CallbackState>("http://127.0.0.1:1/oauth/callback", "the-state");
  std::optional<CallbackServer> server;
  auto base = serve(state, server);
  // A stray request without the sign-in's state (another local program, an old tab) settles nothing.
  for (const char* q : {"code=evil&state=other", "error=access_denied", "code=evil"})
    EXPECT_EQ(rt.block_on(request("GET", base + "/oauth/callback?" + q)).body.find("failed") != std::string::npos, true) << q;
  EXPECT_EQ(rt.block_on(request("POST", base + "/oauth/callback?code=x&state=the-state")).status, 404);
  EXPECT_EQ(rt.block_on(request("GET", base + "/other?code=x&state=the-state")).status, 404);
  EXPECT_EQ(rt.block_on(state->wait(50ms)).error().kind(), GatewayError::Kind::Timeout);

  EXPECT_EQ(rt.block_on(request("GET", base + "/oauth/callback?code=good&state=the-state")).status, 200);
  EXPECT_EQ(rt.block_on(request("GET", base + "/oauth/callback?code=later&state=the-state")).status, 200);
  EXPECT_EQ(rt.block_on(state->wait(1s)).value(), "http://127.0.0.1:1/oauth/callback?code=good&state=the-state");
  stop(server);
}

TEST_F(CallbackTest, AResultBeforeTheWaitIsTakenAtOnce) {
  CallbackState state("not a url at all");
  rt.block_on(state.complete({true, "first"}));
  rt.block_on(state.complete({false, "second"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(state.wait(10s)).value(), "first");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(CallbackTest, AnUnusableRedirectUriFailsTheCallback) {
  auto state = std::make_shared<CallbackState>("::not a uri");
  std::optional<CallbackServer> server;
  auto base = serve(state, server);
  EXPECT_EQ(rt.block_on(request("GET", base + "/oauth/callback?code=c")).body.find("failed") != std::string::npos, true);
  auto got = rt.block_on(state->wait(1s));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display().rfind("Authentication error: Invalid OAuth callback URL: ", 0), 0u) << got.error().display();
  stop(server);
}

// Whether another program could bind the port on 127.0.0.1 now.
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The port that goes into the redirect URI is never free for another program to take: not between its
// choice and the server's start, nor while the server runs. It is free again once the server has stopped.
TEST_F(CallbackTest, ThePortStaysTakenFromItsChoiceUntilTheServerStops) {
  cv::log::Capture logs;
  auto listener = bind_callback_listener(rt.executor());
  ASSERT_TRUE(listener.has_value());
  const auto port = listener->port;
  EXPECT_FALSE(port_free(port));
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback";
  auto state = std::make_shared<CallbackState>(redirect, "s");
  auto server = rt.block_on(start_callback_server(std::move(*listener), state));
  ASSERT_TRUE(server.has_value());
  EXPECT_FALSE(port_free(port));
  EXPECT_EQ(rt.block_on(request("GET", redirect + "?code=c&state=s")).status, 200);
  EXPECT_EQ(rt.block_on(state->wait(5s)).value(), redirect + "?code=c&state=s");
  rt.block_on(stop_callback_server(*server));
  EXPECT_TRUE(port_free(port));
  EXPECT_FALSE(logs.contains(cv::log::Level::Warn, "system:oauth", "OAuth callback server did not stop cleanly"));
}

// ---------- locks and the credential store ----------

TEST(OAuthLocksTest, OneKeyOnePairOfLocks) {
  EXPECT_EQ(oauth_locks("k1"), oauth_locks("k1"));
  EXPECT_NE(oauth_locks("k1"), oauth_locks("k2"));
}

class StoreTest : public ::testing::Test {
 protected:
  async::Runtime rt{2};
  TempDir dir;
  std::shared_ptr<db::CorvallenGatewayDB> db = rt.block_on(db::setup::setup_database(dir.path())).value();
};

TEST_F(StoreTest, CredentialsGoToTheDatabaseUnderTheUrlsKey) {
  const std::string url = "http://127.0.0.1:1/mcp";
  auto locks = oauth_locks(credential_key(url));
  SqliteCredentialStore first(url, db, locks->refresh_lock);
  EXPECT_EQ(rt.block_on(first.load()).value(), std::nullopt);
  EXPECT_TRUE(rt.block_on(first.clear()).has_value());
  Credentials c;
  c.client_id = "client";
  c.token_response = TokenResponse{};
  c.token_response->access_token = "at";
  c.token_response->refresh_token = "rt";
  c.token_received_at = 5;
  ASSERT_TRUE(rt.block_on(first.save(c)).has_value());
  SqliteCredentialStore again(url, db, locks->refresh_lock);
  EXPECT_EQ(rt.block_on(again.load()).value(), c);
  SqliteCredentialStore with_slash(url + "/", db, oauth_locks(credential_key(url + "/"))->refresh_lock);
  EXPECT_EQ(rt.block_on(with_slash.load()).value(), std::nullopt);
  EXPECT_EQ(rt.block_on(db->get_oauth_credentials(credential_key(url))).value(), c);
  ASSERT_TRUE(rt.block_on(again.clear()).has_value());
  EXPECT_EQ(rt.block_on(first.load()).value(), std::nullopt);
}

TEST_F(StoreTest, RefreshGuardsOfOneUrlTakeTurnsAcrossStores) {
  const std::string url = "http://127.0.0.1:2/mcp";
  auto locks = oauth_locks(credential_key(url));
  SqliteCredentialStore a(url, db, locks->refresh_lock), b(url, db, locks->refresh_lock);
  SqliteCredentialStore other("http://127.0.0.1:3/mcp", db, oauth_locks(credential_key("http://127.0.0.1:3/mcp"))->refresh_lock);
  auto held = rt.block_on(a.acquire_refresh_guard());
  EXPECT_TRUE(rt.block_on(async::with_timeout(other.acquire_refresh_guard(), 1s)).has_value());
  // b waits while a holds the guard; an abandoned wait leaves the lock to the next caller.
  EXPECT_FALSE(rt.block_on(async::with_timeout(b.acquire_refresh_guard(), 100ms)).has_value());
  held.reset();
  EXPECT_TRUE(rt.block_on(async::with_timeout(b.acquire_refresh_guard(), 1s)).has_value());
}

// ---------- the whole flow against our authorization server ----------

class FlowTest : public StoreTest {
 protected:
  void SetUp() override {
    std::string stub_dir = std::string(CV_SOURCE_DIR) + "/tools/oauth_as";
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (stub_dir + ":" + path).c_str(), 1);
    ::setenv("XDG_STUB_LOG", (dir.path() / "browser.log").c_str(), 1);
    ::setenv("XDG_STUB_MODE", "follow", 1);
    ::unsetenv("DISPLAY");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string node = "node", script = stub_dir + "/server.mjs";
    char* argv[] = {node.data(), script.data(), nullptr};
    ASSERT_EQ(posix_spawnp(&as_pid_, "node", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
      auto n = ::read(out[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the authorization server did not start";
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    base_ = "http://127.0.0.1:" + text.substr(text.find("on ") + 3, text.find('\n') - text.find("on ") - 3);
  }
  void TearDown() override {
    ::kill(as_pid_, SIGKILL);
    ::waitpid(as_pid_, nullptr, 0);
  }
  std::string url() const { return base_ + "/mcp"; }
  json::Value stats() { return json::parse(rt.block_on(request("GET", base_ + "/__stats")).body).value(); }
  void mode(const std::string& body) { rt.block_on(request("POST", base_ + "/__mode", body)); }
  std::size_t browsers_opened() {
    std::ifstream in(dir.path() / "browser.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::optional<Credentials> stored() { return rt.block_on(db->get_oauth_credentials(credential_key(url()))).value(); }
  // Makes the stored access token look expired, so the next authorization refreshes it; what was stored.
  Credentials expire_stored() {
    auto before = stored().value();
    auto expired = before;
    expired.token_received_at = 0;
    EXPECT_TRUE(rt.block_on(db->save_oauth_credentials(url(), expired)).has_value());
    return before;
  }
  // With no browser opener on PATH.
  cv::Result<std::shared_ptr<AuthorizationManager>> authorize_without_opener() {
    const char* path = std::getenv("PATH");
    std::string saved = path ? path : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    auto r = rt.block_on(authorize(url(), std::nullopt, db));
    ::setenv("PATH", saved.c_str(), 1);
    return r;
  }

  pid_t as_pid_ = 0;
  std::string base_;
};

TEST_F(FlowTest, TwoAuthorizationsOfAnExpiredTokenRefreshItOnce) {
  ASSERT_TRUE(rt.block_on(authorize(url(), std::nullopt, db)).has_value());
  ASSERT_EQ(browsers_opened(), 1u);
  const auto before = expire_stored();

  auto both = [this]() -> async::Task<std::pair<bool, bool>> {
    auto ex = co_await async::current_executor();
    auto one = asio::co_spawn(asio::make_strand(ex), authorize(url(), std::nullopt, db), asio::use_awaitable);
    auto two = asio::co_spawn(asio::make_strand(ex), authorize(url(), std::nullopt, db), asio::use_awaitable);
    auto a = co_await std::move(one);
    auto b = co_await std::move(two);
    co_return std::pair{a.has_value(), b.has_value()};
  };
  // Started together: the second waits for the first and then finds its refreshed token.
  std::promise<std::pair<bool, bool>> result;
  asio::co_spawn(asio::make_strand(rt.executor()), both(), [&](std::exception_ptr, std::pair<bool, bool> r) { result.set_value(r); });
  EXPECT_EQ(result.get_future().get(), std::pair(true, true));
  EXPECT_EQ(stats()["refresh"], 1);
  EXPECT_EQ(browsers_opened(), 1u);
  EXPECT_NE(stored()->token_response->access_token, before.token_response->access_token);
  // The opener started for the sign-in has been reaped, not left as a zombie.
  EXPECT_TRUE(cv::test::wait_until([] { return zombie_children() == 0; }, 5s));
}

// The browser opens the authorization endpoint as the check that allowed it read it.
TEST_F(FlowTest, TheAuthorizationEndpointIsReadAsABrowserReadsIt) {
  const std::string authority = base_.substr(std::string("http://").size());
  mode(json::dump(json::Value{{"authorizationEndpoint", " HTTP:\\\\" + authority + "\\authorize#top"}}));
  auto r = rt.block_on(authorize(url(), std::nullopt, db));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::ifstream in(dir.path() / "browser.log");
  std::string opened;
  std::getline(in, opened);
  EXPECT_TRUE(opened.starts_with(base_ + "/authorize?response_type=code&client_id=")) << opened;
  EXPECT_EQ(opened.find('#'), std::string::npos) << opened;
}

// An endpoint that carries a password is refused without the password, or its user, in the error text;
// also when it is no URL at all.
TEST_F(FlowTest, ErrorTextsShowNoUserPartOfAUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://alice:s3cret@as.example/a b", "https://as.example/a%20b"},
      {"https://alice:s3cret@as.example:99999/a b?s3cret", "https://as.example"},
      {"https://alice:s3cret@as example/a b", ""},
  };
  for (const auto& [endpoint, shown] : cases) {
    mode(json::dump(json::Value{{"authorizationEndpoint", endpoint}}));
    auto r = rt.block_on(authorize(url(), std::nullopt, db));
    ASSERT_FALSE(r.has_value()) << endpoint;
    EXPECT_EQ(r.error().display(),
              "Authentication error: Could not start OAuth authorization: Metadata error: authorization_endpoint is not an "
              "https URL or a loopback http URL: " + shown);
  }
  EXPECT_EQ(browsers_opened(), 0u);
}

TEST_F(FlowTest, TheBrowserGetsNoneOfOurDescriptors) {
  // Among them the callback server's listening socket, open while the browser runs.
  const auto fds = dir.path() / "browser.fds";
  ::setenv("XDG_STUB_FDS", fds.c_str(), 1);
  const bool signed_in = rt.block_on(authorize(url(), std::nullopt, db)).has_value();
  ::unsetenv("XDG_STUB_FDS");
  ASSERT_TRUE(signed_in);
  std::ifstream in(fds);
  std::stringstream recorded;
  recorded << in.rdbuf();
  EXPECT_EQ(recorded.str(), "0\n1\n2\n");
}

TEST_F(FlowTest, AnAbandonedSignInFreesItsPortAtOnce) {
  ::setenv("XDG_STUB_MODE", "record", 1);  // the browser never comes back
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto strand = asio::make_strand(rt.executor());
  std::promise<void> ended;
  asio::co_spawn(strand, authorize(url(), std::nullopt, db),
                 asio::bind_cancellation_slot(signal->slot(), [&](std::exception_ptr, auto) { ended.set_value(); }));
  ASSERT_TRUE(cv::test::wait_until([&] { return browsers_opened() == 1; }, 20s));
  const std::string redirect = stats()["lastRedirectUri"];
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  ASSERT_TRUE(cv::test::wait_until([&] { return port_listens(port); }, 5s));
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cv::test::wait_until([&] { return !port_listens(port); }, 1s));
  ::setenv("XDG_STUB_MODE", "follow", 1);
}

TEST_F(FlowTest, WithoutAnOpenerTheSignInFailsAndLeavesNothingListening) {
  auto r = authorize_without_opener();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Authentication error: Could not open the system browser for OAuth authorization: No such file or directory");
  const std::string redirect = stats()["lastRedirectUri"];
  EXPECT_FALSE(port_listens(static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)))));
}

// The port in the redirect URI is the callback server's already while the client registers with it.
TEST_F(FlowTest, TheRedirectPortIsHeldWhileTheClientRegisters) {
  ASSERT_TRUE(rt.block_on(authorize(url(), std::nullopt, db)).has_value());
  EXPECT_EQ(stats()["redirectPortTaken"], true);
}

// Where no loopback listener can be bound (a sandbox, exhausted ports), stored credentials that yield a
// token still serve, also after a refresh; a sign-in fails before the client registers.
TEST_F(FlowTest, OnlyASignInBindsTheCallbackListener) {
  int binds = 0;
  SignInOptions no_listener;
  no_listener.bind_listener = [&binds](async::Executor) -> cv::Result<CallbackListener> {
    ++binds;
    return cv::Unexpected(GatewayError::auth("Could not reserve an OAuth callback port: Operation not permitted"));
  };
  ASSERT_TRUE(rt.block_on(authorize(url(), std::nullopt, db)).has_value());
  const int registered = stats()["register"];

  struct Case {
    const char* name;
    std::function<void()> before;
    bool ok;
    int refreshes;
  };
  const Case cases[] = {
      {"a token that works", [] {}, true, 0},
      {"an expired token that is refreshed", [this] { expire_stored(); }, true, 1},
      {"no credentials", [this] { ASSERT_TRUE(rt.block_on(db->delete_oauth_credentials(credential_key(url())))); }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    binds = 0;
    const int refreshes = stats()["refresh"];
    auto r = rt.block_on(authorize(url(), std::nullopt, db, no_listener));
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), "Authentication error: Could not reserve an OAuth callback port: Operation not permitted");
    }
    EXPECT_EQ(binds, c.ok ? 0 : 1);
    EXPECT_EQ(stats()["refresh"], refreshes + c.refreshes);
    EXPECT_EQ(stats()["register"], registered);
    EXPECT_EQ(browsers_opened(), 1u);
  }
}

// Some authorization servers register every client as confidential, whatever it asked for. Its secret is
// kept with the credentials, so a later refresh (here by a new manager, as after a restart) carries it
// the way the registration said, although the server's metadata offers both ways.
TEST_F(FlowTest, AConfidentialClientRefreshesWithItsStoredSecret) {
  for (const std::string method : {"client_secret_basic", "client_secret_post"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(rt.block_on(db->delete_oauth_credentials(credential_key(url()))).has_value());
    mode(R"({"confidential":")" + method + R"("})");
    ASSERT_TRUE(rt.block_on(authorize(url(), std::nullopt, db)).has_value());
    EXPECT_EQ(stats()["lastClientAuth"], method);
    const auto signed_in = expire_stored();
    ASSERT_TRUE(signed_in.client_secret.has_value());
    EXPECT_EQ(signed_in.token_endpoint_auth_method, method);

    const int refreshes = stats()["refresh"];
    const auto opened = browsers_opened();
    auto again = rt.block_on(authorize(url(), std::nullopt, db));
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(stats()["refresh"], refreshes + 1);
    EXPECT_EQ(stats()["lastClientAuth"], method);
    EXPECT_EQ(browsers_opened(), opened);
    EXPECT_EQ(stored()->client_secret, signed_in.client_secret);
  }
}

// A refresh turned down because the server no longer takes the refresh token or the client registration
// drops the stored credentials: the sign-in that follows registers anew, and should it not finish, the
// next authorization signs in again instead of trying the stale credentials.
TEST_F(FlowTest, ARejectedRefreshDropsTheCredentialsAndSignsInAgain) {
  for (const std::string code : {"invalid_client", "unauthorized_client", "invalid_grant"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(rt.block_on(db->delete_oauth_credentials(credential_key(url()))).has_value());
    mode(R"({"confidential":"client_secret_basic","refresh":"ok"})");
    ASSERT_TRUE(rt.block_on(authorize(url(), std::nullopt, db)).has_value());
    expire_stored();
    mode(R"({"refresh":")" + code + R"("})");
    auto refused = authorize_without_opener();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "Authentication error: Could not open the system browser for OAuth authorization: No such file or directory");
    EXPECT_EQ(stored(), std::nullopt);

    const int registered = stats()["register"], refreshes = stats()["refresh"];
    auto again = rt.block_on(authorize(url(), std::nullopt, db));
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(stats()["register"], registered + 1);
    EXPECT_EQ(stats()["refresh"], refreshes);
    EXPECT_TRUE(stored().has_value());
  }
}

}  // namespace
}  // namespace cv::oauth
