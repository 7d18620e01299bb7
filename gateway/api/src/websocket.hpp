#pragma once
// The server side of one RFC 6455 connection after the upgrade. Our own framing (rather than
// Beast's) because the endpoint must refuse any single frame above 16 MiB as well as messages above
// 64 MiB, and must do it from the frame header, before buffering the payload.
//
// One reader and any number of writers: every frame (data, pong, close reply) is written whole
// under the write lock, so frames never interleave on the wire.
#include <cv/async/channel.hpp>
#include <cv/async/mutex.hpp>
#include <cv/async/task.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

namespace cv::api::ws {

struct Limits {
  std::size_t max_frame = std::size_t{16} << 20;
  std::size_t max_message = std::size_t{64} << 20;
};

struct Incoming {
  enum class Kind { Text, Binary, Close, End, Error };
  Kind kind = Kind::End;
  std::string data;   // the message for Text and Binary
  std::string error;  // the fault for Error
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `early` holds bytes that arrived after the upgrade request, already read from the socket.
  Connection(boost::asio::ip::tcp::socket socket, std::string early, Limits limits = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next data message, a close (its payload, at most the status code, in `data`), the end of
  // the stream or a read error. Pings are answered and pongs skipped on the way. The answer to a
  // close is the caller's: write_close. One read at a time.
  cv::async::Task<Incoming> read();

  // Writes one whole text frame. Errors are returned, never thrown.
  cv::async::Task<boost::system::error_code> write_text(std::string_view text);
  // Writes a close frame, e.g. the answer to the peer's close with its status code.
  cv::async::Task<boost::system::error_code> write_close(std::string_view payload);

  // For the time a message is being handled, when no frame is read: `gone` is called (on the
  // connection's loop, at most once) when the peer closes its end or the connection fails, whatever
  // the peer sent before. Frames that arrive meanwhile are read ahead up to a bound and otherwise
  // stay unread. Call unwatch_hangup() when the handling is done. The read that watches is the one
  // that then brings the next frame, so a watch costs no system call of its own.
  // False, and no watch, when the connection has already failed or the peer has left.
  //
  // A close read ahead counts as a hang-up a short grace after it came, for this handling and any later
  // one (left_with_close then holds its status code for the answer).
  // The peer's end of the stream alone does not: a peer that only shut down its sending side still gets
  // its reply, so the watch ends the handling only once the peer has gone for good.
  bool watch_hangup(std::move_only_function<void()> gone);
  void unwatch_hangup();
  // The status code of a close found by a watch (empty when it had none).
  std::optional<std::string> left_with_close() const;

  // Closes the socket; pending operations end with an error.
  void close();

 private:
  bool close_ahead();
  bool look_at_peer();
  void end_after_grace();
  static cv::async::Task<void> probe(std::shared_ptr<Connection> self);
  cv::async::Task<boost::system::error_code> fill(std::size_t n);
  // Waits until no read-ahead is in flight, so that the buffer may be used.
  cv::async::Task<void> settle();
  void read_ahead();
  void on_read_ahead(boost::system::error_code ec, std::size_t got);
  void poll_hangup();
  void hung_up();
  cv::async::Task<boost::system::error_code> write_frame(unsigned char opcode, std::string_view payload);

  boost::asio::ip::tcp::socket socket_;
  Limits limits_;
  std::string buf_;  // read-ahead; untouched while a read-ahead is in flight
  std::size_t pos_ = 0;
  cv::async::Mutex write_lock_;

  // The one read of the socket that may be in flight outside read(): started by a watch, finished
  // by whoever comes next. Its failure (the end of the stream included) waits here for read().
  bool ahead_running_ = false;
  std::size_t ahead_from_ = 0;
  boost::system::error_code ahead_ec_;
  cv::async::Sender<bool> ahead_done_tx_;
  cv::async::Receiver<bool> ahead_done_rx_;
  std::move_only_function<void()> on_gone_;
  std::size_t scan_ = 0;                   // where close_ahead looks next
  std::optional<std::string> close_code_;  // set once a close was read ahead
  std::chrono::steady_clock::time_point close_deadline_;
  bool probing_ = false;                              // a probe's ping is being written
  std::chrono::steady_clock::time_point next_probe_;  // when a probe may go out again during this watch
  boost::asio::steady_timer poll_;  // looks for a hang-up while frames read ahead fill the bound
};

}  // namespace cv::api::ws
