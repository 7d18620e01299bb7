#include <cv/mcp/stdio.hpp>

#include <cv/async/runtime.hpp>
#include <cv/async/mutex.hpp>
#include <cv/log/log.hpp>
#include <cv/mcp/session.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include <atomic>

namespace cv::mcp {

namespace {

namespace asio = boost::asio;

// A line longer than this is not a message we can take; the connection ends rather than grow forever.
constexpr std::size_t kMaxLine = 64u * 1024 * 1024;
constexpr int kPipeSize = 1 << 20;

class StdioTransport final : public Transport {
 public:
  StdioTransport(async::Executor ex, std::unique_ptr<ChildProcess> child)
      : ex_(ex), child_(std::move(child)), in_(ex, child_->take_stdin()), out_(ex, child_->take_stdout()),
        write_lock_(ex) {
    // Pipes hold 64 KiB by default: a large message would cross in many small hand-overs, each a
    // wake-up on both sides. Best effort; the system limit may refuse the size.
    for (int fd : {in_.native_handle(), out_.native_handle()}) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  }

  ~StdioTransport() override { close(); }

  async::Task<std::expected<void, Error>> send(json::Value message) override {
    if (closed_) co_return std::unexpected(Error::closed());
    std::string line;
    try {
      line = json::dump(message);
    } catch (const std::exception& e) {
      co_return std::unexpected(Error::protocol(std::string("cannot write message: ") + e.what()));
    }
    line.push_back('\n');
    auto guard = co_await write_lock_.lock();
    // Straight into the pipe first: a message that fits, the usual case, then costs no completion
    // hand-over through the scheduler. Only the rest waits for the pipe.
    boost::system::error_code direct;
    if (!in_.non_blocking()) in_.non_blocking(true, direct);
    std::size_t put = 0;
    if (!direct) {
      put = in_.write_some(asio::buffer(line), direct);
      if (direct && direct != asio::error::would_block && direct != asio::error::try_again)
        co_return std::unexpected(Error::transport("write to server: " + direct.message()));
    }
    if (put == line.size()) co_return std::expected<void, Error>{};
    // Operation objects are named before the await throughout (g++ 12 and temporaries in co_await).
    auto writing = asio::async_write(in_, asio::buffer(line.data() + put, line.size() - put),
                                     asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(writing);
    (void)n;
    if (ec) co_return std::unexpected(Error::transport("write to server: " + ec.message()));
    co_return std::expected<void, Error>{};
  }

  async::Task<std::optional<Incoming>> receive() override {
    for (;;) {
      if (closed_) co_return std::nullopt;
      auto reading = asio::async_read_until(out_, asio::dynamic_buffer(buffer_, kMaxLine), '\n',
                                            asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(reading);
      if (ec) {
        if (ec != asio::error::eof && !closed_)
          log::debug("mcp:stdio", "Server output ended: {}", ec.message());
        co_return std::nullopt;
      }
      std::string_view line(buffer_.data(), n - 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) {
        buffer_.erase(0, n);
        continue;
      }
      auto message = read_incoming(line);
      buffer_.erase(0, n);
      co_return message;
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // Only signals here: the descriptors belong to whichever task is reading or writing and are closed
    // with this object; the child's end of the pipes goes with the group.
    child_->terminate();
  }

  pid_t pid() const { return child_->pid(); }

 private:
  async::Executor ex_;
  std::unique_ptr<ChildProcess> child_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  async::Mutex write_lock_;
  std::string buffer_;
  std::atomic<bool> closed_{false};
};

}  // namespace

async::Task<std::expected<std::unique_ptr<Transport>, std::string>> spawn_stdio(
    std::string command, std::map<std::string, std::string> env) {
  auto ex = async::loop_of(co_await asio::this_coro::executor);
  auto child = ChildProcess::spawn(command, env);
  if (!child) co_return std::unexpected(std::move(child.error()));
  co_return std::unique_ptr<Transport>(new StdioTransport(ex, std::move(*child)));
}

pid_t stdio_child_pid(const Transport& transport) {
  auto* t = dynamic_cast<const StdioTransport*>(&transport);
  return t ? t->pid() : -1;
}

}  // namespace cv::mcp
