// The local HTTP API as curl sees it, on a real gateway process (cvdev serve) bound to a free port.
#include <cv/testing/gateway.hpp>
#include <cv/testing/raw_ws.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace cv::test {
namespace {

using namespace std::chrono_literals;

// The -i flag puts the status line and headers in front of the body in r.out, which is the text
// the tests match. Curl exits 0 for a 403 or 404 as well, because no fail flag is passed, so the
// refusal tests can still assert r.status == 0; a nonzero status means the exchange itself failed
// or ran past 30 seconds.
CommandResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-si", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// Splits at the first blank line and skips its four bytes. An answer without that blank line and
// an answer with an empty body both give "", so a caller that expects an empty body should also
// check the headers.
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

using LocalApi = SharedGateway;

TEST_F(LocalApi, HealthAndStatusAnswerExactJsonBodies) {
  struct Case {
    std::string path;
    std::string body;
  };
  // The bodies are compared byte for byte, so key order and spacing are part of the contract: a
  // reply with "name" ahead of "description" would fail.
  const std::vector<Case> cases = {
      {"/health", R"x({"success":true,"message":"Corvallen is running :)","data":null})x"},
      {"/status", R"({"success":true,"message":"Server status","data":{"description":"","name":"cv_gateway","version":"0.1.0"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = curl({gateway_->url(c.path)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
    // The CRLF on both sides pins the whole header line, so a value with a suffix such as a
    // charset parameter would not match.
    EXPECT_NE(r.out.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(body_of(r.out), c.body);
    EXPECT_EQ(r.out.find("Access-Control-"), std::string::npos) << "no CORS headers without Origin";
  }
}

TEST_F(LocalApi, HeadAnswersHeadersWithoutBody) {
  auto r = curl({"-I", gateway_->url("/health")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
  // 64 is the byte length of the /health JSON that the GET test expects, so HEAD must announce the
  // size of the body it leaves out. A change to that message changes this number too.
  EXPECT_NE(r.out.find("Content-Length: 64\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(body_of(r.out), "");
}

TEST_F(LocalApi, CorsReflectsTheRequestOriginWithoutCredentials) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status_line;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"simple GET",
       {"-H", "Origin: http://a.test", gateway_->url("/status")},
       "HTTP/1.1 200 OK",
       {"\r\nAccess-Control-Allow-Origin: http://a.test\r\n", "\r\nVary: Origin\r\n"},
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Credentials", "Access-Control-Expose-Headers",
        "Access-Control-Max-Age"}},
      {"preflight",
       {"-X", "OPTIONS", "-H", "Origin: https://b.example:8443", "-H", "Access-Control-Request-Method: PUT", "-H",
        "Access-Control-Request-Headers: X-Custom, Content-Type", gateway_->url("/health")},
       "HTTP/1.1 204 No Content",
       {"\r\nAccess-Control-Allow-Origin: https://b.example:8443\r\n",
        "\r\nAccess-Control-Allow-Methods: GET, HEAD, POST, OPTIONS, PUT, PATCH, DELETE\r\n",
        "\r\nAccess-Control-Allow-Headers: X-Custom, Content-Type\r\n"},
       {"Access-Control-Allow-Credentials", "Access-Control-Max-Age"}},
      {"preflight for a method outside the list",
       {"-X", "OPTIONS", "-H", "Origin: http://a.test", "-H", "Access-Control-Request-Method: TRACE",
        gateway_->url("/health")},
       "HTTP/1.1 403 Forbidden",
       {},
       {"Access-Control-Allow-Methods"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.status_line + "\r\n")) << r.out;
    for (const auto& p : c.present) EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << r.out;
    // This searches the whole answer, body included, so an absent string must not turn up in the
    // JSON either.
    for (const auto& a : c.absent) EXPECT_EQ(r.out.find(a), std::string::npos) << a << "\n" << r.out;
  }
}

TEST_F(LocalApi, WebSocketRouteRefusesWhatIsNotAConnectorUpgrade) {
  const std::vector<std::string> upgrade = {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H",
                                            "Sec-WebSocket-Version: 13"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status_line;
  };
  // Copies the shared upgrade headers for each case, so an Origin added for one does not leak into
  // the next. The URL goes last, after the option pairs.
  auto with_upgrade = [&](std::vector<std::string> extra, std::string url) {
    auto args = upgrade;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(std::move(url));
    return args;
  };
  // "Origin;" is how curl sends a header with an empty value, since "Origin:" would drop it; the
  // case shows that a present but empty Origin is refused like a foreign one. %zz is not valid
  // percent-encoding, which gives 422 rather than 403.
  const std::vector<Case> cases = {
      {"plain GET", {gateway_->url("/ws")}, "HTTP/1.1 400 Bad Request"},
      {"plain GET with a query", {gateway_->url("/ws?client_id=x")}, "HTTP/1.1 400 Bad Request"},
      {"upgrade from a browser origin", with_upgrade({"-H", "Origin: http://evil.test"}, gateway_->url("/ws?client_id=x")),
       "HTTP/1.1 403 Forbidden"},
      {"upgrade with an empty origin", with_upgrade({"-H", "Origin;"}, gateway_->url("/ws")), "HTTP/1.1 403 Forbidden"},
      {"upgrade with an unreadable query", with_upgrade({}, gateway_->url("/ws?client_id=%zz")),
       "HTTP/1.1 422 Unprocessable Entity"},
      {"POST", {"-X", "POST", gateway_->url("/ws")}, "HTTP/1.1 404 Not Found"},
      {"unknown path", {gateway_->url("/nope")}, "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.status_line + "\r\n")) << r.out;
    // This header belongs to a completed handshake, so its absence shows that the refusal did not
    // half accept the upgrade.
    EXPECT_EQ(r.out.find("Sec-WebSocket-Accept"), std::string::npos) << r.out;
  }
}

TEST_F(LocalApi, WebSocketUpgradeIsAcceptedForTheSameUser) {
  // No query and no Origin are sent here, so a bare /ws upgrade is enough for a 101 when client
  // and gateway share a user.
  RawWs ws(gateway_->port());
  EXPECT_EQ(ws.status(), 101);
}

TEST_F(LocalApi, WebSocketUpgradeFromAnotherOsUserIsRefused) {
  // Switching to another uid needs root, so an ordinary run skips the test instead of failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::uint16_t port = gateway_->port();
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through the pipe because a gtest assertion made here would not reach the
  // parent. It leaves with _exit so that destructors and exit handlers inherited from the parent,
  // the fixture's among them, do not run a second time.
  if (pid == 0) {
    ::close(pipefd[0]);
    int status = 0;
    // The group has to change first: once setuid has given up root, setgid would be denied. If
    // either call fails, status stays 0, and a connection error gives -1, so neither can pass for
    // the expected 403.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      try {
        RawWs ws(port);
        status = ws.status();
      } catch (...) {
        status = -1;
      }
    }
    (void)!::write(pipefd[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int status = 0;
  // The parent has closed its write end by now, so a child that dies before writing yields end of
  // file and a failed assertion instead of a hang.
  ASSERT_EQ(::read(pipefd[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(status, 403);
}

// Binding to port 0 lets the kernel pick a free port, and getsockname writes the choice back into
// sa. The holder socket stays open until run returns, so the port is taken for the whole launch
// attempt.
TEST(GatewayProcess, TakenPortGivesTheLaunchFailure) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  TempDir dir;
  auto r = run({cvdev_path().string(), "serve", "--data-dir", dir.path().string(), "--listen", listen});
  ::close(holder);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error starting gateway: Failed to launch Beast: Address already in use"), std::string::npos)
      << r.err;
}

TEST(GatewayProcess, SignalsStopTheServerCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Each signal needs its own gateway, since stop ends the process.
    Gateway gw;
    RawWs ws(gw.port());  // an open connection must not keep the process alive
    ASSERT_EQ(ws.status(), 101);
    // Exit code 0 shows the signal was handled: a process killed by SIGTERM would come back as
    // -15. stop also waits for the stderr reader to finish, so the text checked next is complete.
    EXPECT_EQ(gw.process().stop(sig), 0);
    EXPECT_NE(gw.process().stderr_text().find("cvdev: stopped"), std::string::npos) << gw.process().stderr_text();
    // read_frame gives -1 when the socket ends and -2 on a timeout, so this tells a closed
    // connection from one left hanging. A close frame sent first would show up as opcode 8 and
    // fail.
    EXPECT_EQ(ws.read_frame(5000ms).opcode, -1) << "the connection ends with the server";
  }
}

}  // namespace
}  // namespace cv::test
