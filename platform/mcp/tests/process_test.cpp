// Ending child processes: the whole group goes and the leader is reaped, also when the runtime that
// asked for it is torn down before the child has gone (nothing may leak or stay a zombie then).
#include <cv/async/runtime.hpp>
#include <cv/mcp/process.hpp>

#include <cv/testing/mcp.hpp>
#include <cv/testing/wait.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <tuple>

namespace {

namespace asio = boost::asio;
namespace test = cv::mcp::test;
using cv::mcp::ChildProcess;

// Reads "<leader pid> <grandchild pid>\n" from the child's stdout.
std::pair<pid_t, pid_t> read_pids(int fd) {
  std::string text;
  char buf[64];
  while (text.find('\n') == std::string::npos) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  pid_t a = -1, b = -1;
  std::sscanf(text.c_str(), "%d %d", &a, &b);
  return {a, b};
}

struct Started {
  std::unique_ptr<ChildProcess> child;
  pid_t leader = -1;
  pid_t grandchild = -1;
  int out = -1;
};

// A shell that starts a grandchild in its group and, if `ignore_term`, shrugs off SIGTERM.
Started start(bool ignore_term) {
  std::string command = ignore_term ? "trap '' TERM; " : "";
  command += "sleep 600 & echo $$ $!; wait";
  auto child = ChildProcess::spawn(command, {});
  if (!child) throw std::runtime_error(child.error());
  Started s;
  s.child = std::move(*child);
  s.out = s.child->take_stdout();
  std::tie(s.leader, s.grandchild) = read_pids(s.out);
  ::close(s.out);
  return s;
}

// The ways a terminated child may outlive the runtime that was asked to wait for it.
TEST(ChildProcessTermination, GroupIsKilledAndReapedWhateverHappensToTheRuntime) {
  struct Case {
    const char* name;
    bool ignore_term;
    // 0 = the runtime stays up until the child has gone, 1 = the runtime is destroyed at once,
    // 2 = terminate() runs from a coroutine frame that the runtime's destruction unwinds.
    int teardown;
  };
  const Case cases[] = {
      {"leaves on SIGTERM, runtime stays", false, 0},
      {"ignores SIGTERM, killed after the grace", true, 0},
      {"ignores SIGTERM, runtime destroyed at once", true, 1},
      {"leaves on SIGTERM, runtime destroyed at once", false, 1},
      {"terminated while the runtime unwinds", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(c.ignore_term);
    ASSERT_GT(s.leader, 0);
    ASSERT_GT(s.grandchild, 0);
    {
      cv::async::Runtime rt(2);
      if (c.teardown == 2) {
        // The child belongs to a coroutine that never finishes; destroying the runtime destroys its frame.
        std::promise<void> started;
        auto owner = [](std::unique_ptr<ChildProcess> child, std::promise<void>& started) -> cv::async::Task<void> {
          struct Ender {
            std::unique_ptr<ChildProcess> child;
            cv::async::Executor ex;
            ~Ender() { child->terminate(); }
          };
          auto ex = co_await asio::this_coro::executor;
          Ender ender{std::move(child), ex};
          asio::steady_timer forever(ex, std::chrono::hours(1));
          auto waiting = forever.async_wait(asio::use_awaitable);
          started.set_value();
          co_await std::move(waiting);
        };
        asio::co_spawn(asio::make_strand(rt.executor()), owner(std::move(s.child), started), asio::detached);
        started.get_future().wait();
      } else {
        s.child->terminate();
        if (c.teardown == 0) {
          EXPECT_TRUE(cv::test::wait_process_gone(s.leader));
        }
      }
    }
    EXPECT_TRUE(cv::test::wait_process_gone(s.leader)) << s.leader;
    EXPECT_TRUE(cv::test::wait_process_gone(s.grandchild)) << s.grandchild;
  }
}

// A program that ends without running static destructors: when end_pending returns, every child has
// been reaped and its group killed, the one that left on SIGTERM and the one still in its grace at the
// deadline alike, and so have those that nobody had asked to end yet; their owners' later ending is
// then nothing. A child terminated after that is ended at once.
TEST(ChildProcessTermination, EndPendingLeavesNoGroupBehind) {
  auto leaves = start(false);
  auto ignores = start(true);
  auto untouched = start(false);
  auto untouched_ignores = start(true);
  auto ended_now = start(true);
  leaves.child->terminate();
  ignores.child->terminate();
  ended_now.child->terminate_now();
  EXPECT_TRUE(cv::test::process_gone(ended_now.leader)) << ended_now.leader;
  // Short of the grace, so the ones that ignore SIGTERM are killed by end_pending itself.
  ChildProcess::end_pending(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  for (const auto* s : {&leaves, &ignores, &untouched, &untouched_ignores, &ended_now}) {
    EXPECT_TRUE(cv::test::process_gone(s->leader)) << s->leader;
    EXPECT_TRUE(cv::test::wait_process_gone(s->grandchild)) << s->grandchild;
  }
  untouched.child->terminate();
  untouched_ignores.child.reset();

  auto later = start(true);
  later.child->terminate();
  EXPECT_TRUE(cv::test::process_gone(later.leader)) << later.leader;
  EXPECT_TRUE(cv::test::wait_process_gone(later.grandchild)) << later.grandchild;
}

}  // namespace
