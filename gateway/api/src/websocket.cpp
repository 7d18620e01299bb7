#include "websocket.hpp"
#include <cv/util/text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace cv::api::ws {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How often a connection with unread frames is looked at for a hang-up while a call runs.
constexpr std::chrono::milliseconds kHangupPoll{100};

// How often a peer that has shut down its sending side is probed while a call runs.
constexpr std::chrono::milliseconds kProbeEvery{500};

// How long the calls still running when a peer's close arrives may take to answer: what it asked for just
// before leaving (a piped batch, say) is answered when it is quick, and nothing runs on long after it left.
constexpr std::chrono::milliseconds kCloseGrace{250};

// One read of the socket asks for this much; a watch reads ahead of the message being handled up to
// the bound and leaves the rest in the socket, so a connector that sends ahead meets back-pressure.
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kReadAheadLimit = 4 * kReadChunk;

enum Opcode : unsigned char { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

Incoming fault(std::string text) { return {Incoming::Kind::Error, {}, std::move(text)}; }

void unmask(char* data, std::size_t n, const unsigned char key[4]) {
  // Word at a time for long payloads; the tail byte by byte.
  std::size_t i = 0;
  if (n >= 16) {
    std::uint64_t k8;
    unsigned char kb[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::memcpy(&k8, kb, 8);
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      w ^= k8;
      std::memcpy(data + i, &w, 8);
    }
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

}  // namespace


Connection::Connection(asio::ip::tcp::socket socket, std::string early, Limits limits)
    : socket_(std::move(socket)), limits_(limits), buf_(std::move(early)), poll_(socket_.get_executor()) {
  auto [tx, rx] = cv::async::make_channel<bool>(socket_.get_executor(), 1);
  ahead_done_tx_ = std::move(tx);
  ahead_done_rx_ = std::move(rx);
}

void Connection::close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Connection::read_ahead() {
  if (ahead_running_ || ahead_ec_) return;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    scan_ -= std::min(scan_, pos_);
    pos_ = 0;
  }
  ahead_from_ = buf_.size();
  buf_.resize(ahead_from_ + kReadChunk);
  ahead_running_ = true;
  // Weak: a connection that is dropped closes its socket, which ends the read without touching the buffer.
  socket_.async_read_some(asio::buffer(buf_.data() + ahead_from_, kReadChunk),
                          [weak = weak_from_this()](boost::system::error_code ec, std::size_t got) {
                            if (auto self = weak.lock()) self->on_read_ahead(ec, got);
                          });
}

void Connection::on_read_ahead(boost::system::error_code ec, std::size_t got) {
  buf_.resize(ahead_from_ + got);
  ahead_running_ = false;
  if (ec) ahead_ec_ = ec;
  if (on_gone_) {
    if (ec && ec != asio::error::eof) {
      hung_up();
    } else if (close_ahead()) {
      end_after_grace();
    } else if (ec) {
      if (look_at_peer()) hung_up();
    } else if (buf_.size() - pos_ < kReadAheadLimit) {
      read_ahead();
    } else {
      poll_hangup();
    }
  }
  (void)ahead_done_tx_.try_send(true);  // wakes a read() waiting for it
}

cv::async::Task<void> Connection::settle() {
  // A wake-up left over from a read-ahead nobody waited for only costs one more look.
  while (ahead_running_) (void)co_await ahead_done_rx_.receive();
}

// Makes at least `n` unread bytes available in the read-ahead buffer.
cv::async::Task<boost::system::error_code> Connection::fill(std::size_t n) {
  for (;;) {
    const std::size_t end = ahead_running_ ? ahead_from_ : buf_.size();
    if (end - pos_ >= n) co_return boost::system::error_code{};
    if (ahead_running_) {
      co_await settle();
      continue;
    }
    if (ahead_ec_) co_return ahead_ec_;
    read_ahead();
  }
}

// A close among the frames read ahead: the peer is leaving, so what it still waits for ends as on a
// hang-up, after the grace. Only whole frame heads are looked at; the scan resumes where it stopped.
bool Connection::close_ahead() {
  const std::size_t end = ahead_running_ ? ahead_from_ : buf_.size();
  scan_ = std::max(scan_, pos_);
  for (;;) {
    if (end - scan_ < 2) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + scan_);
    if ((h[0] & 0x0F) == Close) {
      // Its status code, when it has come whole, for the answer.
      const std::size_t len = h[1] & 0x7F;
      if (!close_code_) {
        close_deadline_ = std::chrono::steady_clock::now() + kCloseGrace;
        close_code_.emplace();
      }
      if (close_code_->empty() && len >= 2 && len <= 125 && (h[1] & 0x80) && end - scan_ >= 6 + len) {
        close_code_->assign(buf_.data() + scan_ + 6, 2);
        unmask(close_code_->data(), 2, h + 2);
      }
      return true;
    }
    std::uint64_t len = h[1] & 0x7F;
    std::size_t head = len == 126 ? 4 : len == 127 ? 10 : 2;
    if (h[1] & 0x80) head += 4;
    if (end - scan_ < head) return false;
    if (len == 126) {
      len = (std::uint64_t{h[2]} << 8) | h[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    }
    if (len > end - scan_ - head) return false;
    scan_ += head + static_cast<std::size_t>(len);
  }
}

std::optional<std::string> Connection::left_with_close() const {
  if (!close_code_) return std::nullopt;
  return *close_code_;
}

// The peer has sent its end. One that only stopped sending (shutdown of its writing side) still gets its
// reply; one that has gone does not. TCP shows the same state for both, so a ping goes out as a probe: a
// peer that has gone answers it with a reset. A peer may read a probe and leave only afterwards, when
// nothing tells us, so the probe is sent again while the watch lasts. True when the peer is gone.
bool Connection::look_at_peer() {
  tcp_info info{};
  socklen_t len = sizeof info;
  const bool failed = ::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0;
  if (failed || info.tcpi_state == TCP_CLOSE) return true;
  const auto now = std::chrono::steady_clock::now();
  if (info.tcpi_state != TCP_ESTABLISHED && !probing_ && now >= next_probe_) {
    probing_ = true;
    next_probe_ = now + kProbeEvery;
    asio::co_spawn(socket_.get_executor(), probe(shared_from_this()), asio::detached);
  }
  // The probe's reset may come any time; and while the bound is full, the socket stays readable for as
  // long as the call runs. So the state is looked at again after a pause rather than in a spin.
  poll_hangup();
  return false;
}

cv::async::Task<void> Connection::probe(std::shared_ptr<Connection> self) {
  const std::string_view empty;
  try {
    auto writing = self->write_frame(Ping, empty);
    const auto failed = co_await std::move(writing);
    self->probing_ = false;
    if (failed && self->on_gone_) self->hung_up();
  } catch (...) {
    // The loop is going away.
  }
}

bool Connection::watch_hangup(std::move_only_function<void()> gone) {
  if (ahead_ec_ && ahead_ec_ != asio::error::eof) return false;
  const bool closing = close_ahead();
  if (closing && std::chrono::steady_clock::now() >= close_deadline_) return false;
  on_gone_ = std::move(gone);
  next_probe_ = {};
  if (closing) {
    end_after_grace();
    return true;
  }
  if (ahead_running_) return true;
  if (ahead_ec_) {
    if (!look_at_peer()) return true;
    unwatch_hangup();
    return false;
  }
  if (buf_.size() - pos_ < kReadAheadLimit)
    read_ahead();
  else
    poll_hangup();
  return true;
}

void Connection::unwatch_hangup() {
  on_gone_ = nullptr;
  poll_.cancel();
}

void Connection::hung_up() {
  poll_.cancel();
  if (auto gone = std::exchange(on_gone_, nullptr)) gone();
}

void Connection::end_after_grace() {
  poll_.expires_at(close_deadline_);
  poll_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (self && !ec) self->hung_up();
  });
}

void Connection::poll_hangup() {
  poll_.expires_after(kHangupPoll);
  poll_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || !self->on_gone_) return;
    if (self->look_at_peer()) self->hung_up();
  });
}

cv::async::Task<Incoming> Connection::read() {
  std::string message;
  bool in_message = false;
  bool is_text = false;
  for (;;) {
    const bool at_boundary = !in_message;
    if (auto ec = co_await fill(2)) {
      if (ec == asio::error::eof && at_boundary && buf_.size() == pos_) co_return Incoming{};
      if (ec == asio::error::eof) co_return fault("connection closed in the middle of a frame");
      co_return fault(ec.message());
    }
    const auto b0 = static_cast<unsigned char>(buf_[pos_]);
    const auto b1 = static_cast<unsigned char>(buf_[pos_ + 1]);
    const bool fin = b0 & 0x80;
    const unsigned char opcode = b0 & 0x0F;
    const bool masked = b1 & 0x80;
    std::uint64_t len = b1 & 0x7F;
    if (b0 & 0x70) co_return fault("protocol violation: reserved bits set");
    if (!masked) co_return fault("protocol violation: unmasked client frame");
    std::size_t head = 2;
    if (len == 126) head = 4;
    if (len == 127) head = 10;
    if (auto ec = co_await fill(head + 4)) co_return fault(ec == asio::error::eof ? "connection closed in the middle of a frame" : ec.message());
    const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    if (len == 126) {
      len = (std::uint64_t{h[2]} << 8) | h[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    }
    unsigned char key[4];
    std::memcpy(key, h + head, 4);
    pos_ += head + 4;

    const bool control = opcode & 0x8;
    if (control) {
      if (!fin || len > 125) co_return fault("protocol violation: bad control frame");
      if (opcode != Close && opcode != Ping && opcode != Pong) co_return fault("protocol violation: unknown opcode");
    } else {
      if (opcode != Continuation && opcode != Text && opcode != Binary) co_return fault("protocol violation: unknown opcode");
      if (opcode == Continuation && !in_message) co_return fault("protocol violation: continuation without a message");
      if (opcode != Continuation && in_message) co_return fault("protocol violation: message interrupted");
      if (len > limits_.max_frame) co_return fault("frame too big");
      if (message.size() + len > limits_.max_message) co_return fault("message too big");
    }

    // The payload: what the read-ahead holds (once a read in flight has added to it), the rest
    // straight from the socket.
    std::string control_payload;
    std::string& target = control ? control_payload : message;
    const std::size_t start = target.size();
    const std::size_t n = static_cast<std::size_t>(len);
    target.resize(start + n);
    std::size_t have = 0;
    for (;;) {
      const std::size_t end = ahead_running_ ? ahead_from_ : buf_.size();
      const std::size_t take = std::min(n - have, end - pos_);
      std::memcpy(target.data() + start + have, buf_.data() + pos_, take);
      pos_ += take;
      have += take;
      if (have == n || !ahead_running_) break;
      co_await settle();
    }
    if (have < n) {
      auto ec = ahead_ec_;
      if (!ec) {
        auto [rec, got] = co_await asio::async_read(socket_, asio::buffer(target.data() + start + have, n - have), kAwait);
        (void)got;
        ec = rec;
      }
      if (ec) co_return fault(ec == asio::error::eof ? "connection closed in the middle of a frame" : ec.message());
    }
    unmask(target.data() + start, n, key);

    if (control) {
      if (opcode == Ping) {
        if (auto ec = co_await write_frame(Pong, control_payload)) co_return fault(ec.message());
        continue;
      }
      if (opcode == Pong) continue;
      if (control_payload.size() == 1) co_return fault("protocol violation: bad close frame");
      control_payload.resize(std::min<std::size_t>(control_payload.size(), 2));
      co_return Incoming{Incoming::Kind::Close, std::move(control_payload), {}};
    }
    if (opcode != Continuation) {
      in_message = true;
      is_text = opcode == Text;
    }
    if (!fin) continue;
    if (is_text && !cv::util::valid_utf8(message)) co_return fault("invalid UTF-8 in a text message");
    co_return Incoming{is_text ? Incoming::Kind::Text : Incoming::Kind::Binary, std::move(message), {}};
  }
}

cv::async::Task<boost::system::error_code> Connection::write_frame(unsigned char opcode, std::string_view payload) {
  std::array<unsigned char, 10> head{};
  std::size_t h = 0;
  const std::size_t n = payload.size();
  head[h++] = static_cast<unsigned char>(0x80 | opcode);
  if (n < 126) {
    head[h++] = static_cast<unsigned char>(n);
  } else if (n <= 0xFFFF) {
    head[h++] = 126;
    head[h++] = static_cast<unsigned char>(n >> 8);
    head[h++] = static_cast<unsigned char>(n);
  } else {
    head[h++] = 127;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * i));
  }
  auto guard = co_await write_lock_.lock();
  // Straight to the socket first: a frame that fits the send buffer, the usual case, then costs no
  // completion hand-over through the scheduler. Only what did not fit waits for the socket.
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  std::size_t sent = 0;
  if (!ec) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), h), asio::buffer(payload.data(), n)};
    sent = socket_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) co_return ec;
  } else {
    ec = {};
  }
  if (sent == h + n) co_return ec;
  const std::size_t head_left = sent < h ? h - sent : 0;
  const std::size_t body_from = sent > h ? sent - h : 0;
  const std::array<asio::const_buffer, 2> rest{asio::buffer(head.data() + (h - head_left), head_left),
                                               asio::buffer(payload.data() + body_from, n - body_from)};
  auto [wec, written] = co_await asio::async_write(socket_, rest, kAwait);
  (void)written;
  co_return wec;
}

cv::async::Task<boost::system::error_code> Connection::write_text(std::string_view text) { return write_frame(Text, text); }

cv::async::Task<boost::system::error_code> Connection::write_close(std::string_view payload) {
  return write_frame(Close, payload);
}

}  // namespace cv::api::ws
