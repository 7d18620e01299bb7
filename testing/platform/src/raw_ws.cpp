/*
 * Speaks HTTP and WebSocket over plain loopback sockets. The constructor sends the upgrade request
 * and reads up to the end of the answer's headers; frames are then built by hand for sending and
 * parsed from a buffer for reading. Everything received passes through that buffer, so bytes that
 * arrive ahead of their turn wait there for the next read. An instance has no locking.
 */
#include <cv/testing/raw_ws.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace cv::test {

using namespace std::chrono_literals;

namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  // Sends small frames at once instead of letting the kernel hold them back to merge them.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Half-closes after the request, then reads until the server closes the connection. Thirty seconds
// of silence also end the loop, and whatever arrived by then is returned.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  pollfd pfd{fd, POLLIN, 0};
  while (::poll(&pfd, 1, 30000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

RawWs::RawWs(std::uint16_t port, const std::string& query, const std::vector<std::string>& extra_headers) {
  fd_ = connect_loopback(port);
  std::string req = "GET /ws" + (query.empty() ? std::string() : "?" + query) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (auto& h : extra_headers) req += h + "\r\n";
  req += "\r\n";
  send_all(fd_, req);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    // Asks for just one byte more than is buffered, so each pass returns as soon as anything new
    // arrives.
    if (!fill(buf_.size() + 1, deadline)) throw std::runtime_error("no upgrade answer");
  }
  // In "HTTP/1.1 101 ..." the code starts at index 9. A refusal such as 403 does not throw; the
  // caller checks status().
  status_ = std::stoi(buf_.substr(9, 3));
  // Only the headers go: the server's first frame may have come in the same read.
  buf_.erase(0, end + 4);
}

RawWs::~RawWs() { close_socket(); }

void RawWs::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Makes the buffer hold at least `n` bytes without consuming any. Returns false when time runs out
// and throws when the connection has ended, which is how read_frame tells -2 from -1.
bool RawWs::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got <= 0) throw std::runtime_error("closed");
    buf_.append(tmp, static_cast<std::size_t>(got));
  }
  return true;
}

// The length takes the shortest of three forms: 5 bytes fit in the second byte, 300 become 126
// followed by 0x01 0x2C, and sizes above 65535 become 127 with eight bytes, highest first. The
// 0x80 in that byte marks the payload as masked, which the protocol demands of clients. Opcode and
// `fin` are not checked.
void RawWs::send_frame(int opcode, const std::string& payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t base = f.size();
  f += payload;
  for (std::size_t i = 0; i < payload.size(); ++i) f[base + i] = static_cast<char>(f[base + i] ^ key[i & 3]);
  send_all(fd_, f);
}

// Nothing is erased until the whole frame is buffered, so after a -2 the next call starts again at
// the same frame. The FIN bit is not reported, and each fragment comes back as a frame of its own.
RawWs::Frame RawWs::read_frame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    if (!fill(2, deadline)) return {-2, {}};
    const auto b1 = static_cast<unsigned char>(buf_[1]);
    std::uint64_t len = b1 & 0x7F;
    std::size_t h = 2;
    if (len == 126) {
      if (!fill(4, deadline)) return {-2, {}};
      len = (std::uint64_t(static_cast<unsigned char>(buf_[2])) << 8) | static_cast<unsigned char>(buf_[3]);
      h = 4;
    } else if (len == 127) {
      if (!fill(10, deadline)) return {-2, {}};
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
      h = 10;
    }
    if (!fill(h + len, deadline)) return {-2, {}};
    Frame f{static_cast<unsigned char>(buf_[0]) & 0x0F, buf_.substr(h, len)};
    buf_.erase(0, h + len);
    return f;
  } catch (const std::exception&) {
    return {-1, {}};
  }
}

std::string RawWs::read_text(std::chrono::milliseconds limit) {
  auto f = read_frame(limit);
  // Makes a mismatch readable in a failed comparison: a timeout gives "<frame -2>".
  if (f.opcode != 1) return "<frame " + std::to_string(f.opcode) + ">";
  return f.payload;
}

}  // namespace cv::test
