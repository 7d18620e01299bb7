// cv_connector: started by an MCP client application as `cv_connector --client-id ID`. It opens the
// gateway's WebSocket and relays both ways: each line of standard input becomes one text frame, each
// text message one line of standard output. Standard output carries nothing else; every remark of the
// connector goes to standard error.
//
// A plain RFC 6455 client over one non-blocking socket and poll(). Beyond framing, it reads each line it
// sends with the gateway's own JSON reader, to know which replies it is owed, and finds the id of each
// reply by a scan: the relay adds next to nothing to a round trip.
#include <cv/json/json.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:11111";
// Lines longer than this go out as a fragmented message, keeping each frame far below the
// gateway's per-frame limit.
constexpr std::size_t kMaxFramePayload = 1 << 20;
// Stop reading standard input while this much is waiting for the socket (back-pressure).
constexpr std::size_t kMaxPendingOut = 4 << 20;
// A message from the gateway larger than this is refused rather than buffered without end.
constexpr std::size_t kMaxIncomingMessage = std::size_t{256} << 20;
constexpr int kHandshakeTimeoutMs = 10'000;
// How long the gateway has to answer our Close frame.
constexpr int kCloseWaitMs = 3'000;
// After standard input has ended, how long the gateway may stay silent before the connector stops waiting
// for replies still owed: an upstream that never answers would otherwise hold it, and its upstream, forever.
constexpr auto kIdleAfterInput = std::chrono::seconds(10);

[[noreturn]] void fail(const std::string& text, int code = 1) {
  std::fprintf(stderr, "cv_connector: %s\n", text.c_str());
  std::exit(code);
}

void note(const std::string& text) { std::fprintf(stderr, "cv_connector: %s\n", text.c_str()); }

std::string os_error(int err) { return std::strerror(err); }

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string url_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Mask keys need only be unpredictable to intermediaries; a seeded xorshift is plenty and keeps
// a system call off every frame.
struct MaskSource {
  std::uint64_t state = 0;
  MaskSource() {
    if (getrandom(&state, sizeof state, 0) != sizeof state || state == 0) state = 0x9E3779B97F4A7C15ull;
  }
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  }
};

// The id of the reply that the gateway owes for a line, in the form in which it writes ids back; nothing
// when its answer carries no id or when it sends none. It answers a line that is not JSON, or a request
// whose id is neither a string nor a 64-bit integer, with "id":null; it never answers "log/message" or
// "notifications/initialized", nor a message without an id. A message with an id but no method name is
// answered with an error that carries that id.
std::optional<std::string> owed_reply_id(std::string_view line) {
  const auto message = cv::json::parse(line);
  if (!message || !message->is_object()) return std::nullopt;
  const auto id = message->find("id");
  if (id == message->end() || id->is_null()) return std::nullopt;
  if (const auto method = message->find("method"); method != message->end() && method->is_string()) {
    const auto& name = method->get_ref<const std::string&>();
    if (name == "log/message" || name == "notifications/initialized") return std::nullopt;
    constexpr auto kMaxId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const bool valid_id = id->is_string() || (id->is_number_integer() &&
                                              (!id->is_number_unsigned() || id->get<std::uint64_t>() <= kMaxId));
    if (!valid_id) return std::nullopt;
  }
  return cv::json::dump(*id);
}

// The text of the "id" member of a reply (an object with "id" and no "method"), as the gateway wrote it.
// The gateway writes compact JSON, so that text is the same as owed_reply_id's for the same id. Nothing
// for a request or notification from the gateway. Its messages are well-formed, so a scan does: parsing
// a large result only to find its id would cost a round trip dearly.
std::optional<std::string_view> reply_id(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  std::optional<std::string_view> id;
  bool method = false;
  int depth = 0;
  bool at_name = false;    // the next string is the name of a top-level member
  std::string_view name;   // the top-level member whose value is being passed
  std::size_t value_start = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i + 1;
      for (++i; i < text.size() && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
      if (i >= text.size()) return std::nullopt;
      if (at_name) name = text.substr(start, i - start);
      at_name = false;
    } else if (c == ':') {
      if (depth == 1) value_start = i + 1;
    } else if (c == '{' || c == '[') {
      at_name = ++depth == 1;
    } else if (c == ',' || c == '}' || c == ']') {
      if (depth == 1) {
        if (name == "id") {
          auto value = text.substr(value_start, i - value_start);
          const auto b = value.find_first_not_of(" \t\r\n");
          const auto e = value.find_last_not_of(" \t\r\n");
          id = b == std::string_view::npos ? std::string_view{} : value.substr(b, e - b + 1);
        }
        method = method || name == "method";
        name = {};
        at_name = c == ',';
      }
      if (c != ',' && --depth == 0) break;
    }
  }
  if (method) return std::nullopt;
  return id;
}

class Connector {
 public:
  explicit Connector(int sock) : sock_(sock) {}

  // Bytes that arrived together with the handshake answer.
  void feed(std::string bytes) { in_ = std::move(bytes); }
  int run();

 private:
  void append_frame(std::uint8_t opcode, bool fin, std::string_view payload);
  void queue_line(std::string_view line);
  void read_stdin();
  bool read_socket();  // false: the connection is over
  bool handle_frames();
  void flush_socket();
  void write_stdout(std::string_view message);
  void deliver(std::string_view message);
  void send_close();

  int sock_;
  MaskSource mask_;
  std::string out_;        // frames waiting for the socket
  std::size_t out_pos_ = 0;
  std::string line_;       // partial line from standard input
  std::string in_;         // bytes from the socket not yet framed
  std::size_t in_pos_ = 0;
  std::string message_;    // fragments of the message being assembled
  bool in_message_ = false;
  bool text_message_ = false;
  bool stdin_open_ = true;
  // Replies owed, by id as owed_reply_id gives it, with how many requests in flight carry that id. When
  // standard input ends, the close waits for every one of them while someone still reads standard output
  // and the gateway has not fallen silent for kIdleAfterInput: a piped batch gets all its answers. The
  // client application ends the wait at once by closing its end of the output or with a signal.
  std::unordered_map<std::string, std::size_t> owed_;
  bool draining_ = false;
  std::chrono::steady_clock::time_point idle_deadline_{};
  bool close_sent_ = false;
  std::chrono::steady_clock::time_point close_deadline_{};
};

void Connector::append_frame(std::uint8_t opcode, bool fin, std::string_view payload) {
  const std::size_t n = payload.size();
  std::uint8_t head[14];
  std::size_t h = 0;
  head[h++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode);
  if (n < 126) {
    head[h++] = static_cast<std::uint8_t>(0x80 | n);
  } else if (n <= 0xFFFF) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<std::uint8_t>(n >> 8);
    head[h++] = static_cast<std::uint8_t>(n);
  } else {
    head[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  }
  const std::uint32_t key = mask_.next();
  std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                       static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  std::memcpy(head + h, k, 4);
  h += 4;
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
  const std::size_t base = out_.size();
  out_.append(reinterpret_cast<const char*>(head), h);
  out_.append(payload);
  auto* p = reinterpret_cast<std::uint8_t*>(out_.data() + base + h);
  for (std::size_t i = 0; i < n; ++i) p[i] ^= k[i & 3];
}

void Connector::queue_line(std::string_view line) {
  if (auto id = owed_reply_id(line)) ++owed_[std::move(*id)];
  if (line.size() <= kMaxFramePayload) {
    append_frame(0x1, true, line);
    return;
  }
  std::uint8_t opcode = 0x1;
  while (!line.empty()) {
    const std::size_t take = std::min(line.size(), kMaxFramePayload);
    append_frame(opcode, take == line.size(), line.substr(0, take));
    line.remove_prefix(take);
    opcode = 0x0;
  }
}

void Connector::read_stdin() {
  char buf[65536];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    note("cannot read standard input: " + os_error(errno));
    stdin_open_ = false;
  } else if (n == 0) {
    stdin_open_ = false;
  } else {
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (true) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) break;
      if (line_.empty()) {
        queue_line(chunk.substr(0, nl));
      } else {
        line_.append(chunk.substr(0, nl));
        queue_line(line_);
        line_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    line_.append(chunk);
    return;
  }
  // Standard input is over: the last unterminated line still goes out, then the closing handshake.
  if (!line_.empty()) {
    queue_line(line_);
    line_.clear();
  }
  draining_ = true;
  idle_deadline_ = std::chrono::steady_clock::now() + kIdleAfterInput;
  if (owed_.empty()) send_close();
}

void Connector::send_close() {
  draining_ = false;
  const unsigned char code[2] = {0x03, 0xE8};  // 1000, normal closure
  append_frame(0x8, true, std::string_view(reinterpret_cast<const char*>(code), 2));
  close_sent_ = true;
  close_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
}

void Connector::deliver(std::string_view message) {
  write_stdout(message);
  if (!owed_.empty()) {
    if (const auto id = reply_id(message)) {
      if (const auto it = owed_.find(std::string(*id)); it != owed_.end() && --it->second == 0) owed_.erase(it);
    }
  }
  if (!draining_) return;
  if (owed_.empty()) {
    send_close();
  } else {
    idle_deadline_ = std::chrono::steady_clock::now() + kIdleAfterInput;
  }
}

void Connector::flush_socket() {
  while (out_pos_ < out_.size()) {
    const ssize_t n = ::send(sock_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail("connection to the gateway lost: " + os_error(errno));
    }
    out_pos_ += static_cast<std::size_t>(n);
  }
  out_.clear();
  out_pos_ = 0;
}

void Connector::write_stdout(std::string_view message) {
  static const char newline = '\n';
  iovec iov[2] = {{const_cast<char*>(message.data()), message.size()}, {const_cast<char*>(&newline), 1}};
  int first = 0;
  while (first < 2) {
    const ssize_t n = ::writev(STDOUT_FILENO, iov + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) std::exit(0);  // the client application has gone
      fail("cannot write standard output: " + os_error(errno));
    }
    std::size_t left = static_cast<std::size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

// Parses every complete frame in the input buffer. Returns false when the gateway closed the
// WebSocket.
bool Connector::handle_frames() {
  while (true) {
    const std::size_t avail = in_.size() - in_pos_;
    if (avail < 2) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + in_pos_);
    const bool fin = p[0] & 0x80;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool masked = p[1] & 0x80;
    std::uint64_t len = p[1] & 0x7F;
    std::size_t h = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      h = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      h = 10;
    }
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
      if (avail < h + 4) break;
      std::memcpy(key, p + h, 4);
      h += 4;
    }
    if (len > kMaxIncomingMessage) fail("the gateway sent a frame that is too large");
    if (avail < h + len) break;
    char* payload = in_.data() + in_pos_ + h;
    if (masked) {
      for (std::uint64_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
    const std::string_view body(payload, static_cast<std::size_t>(len));
    in_pos_ += h + static_cast<std::size_t>(len);
    switch (opcode) {
      case 0x0:  // continuation
        if (!in_message_) fail("the gateway sent an unexpected continuation frame");
        if (message_.size() + body.size() > kMaxIncomingMessage) fail("the gateway sent a message that is too large");
        message_.append(body);
        if (fin) {
          if (text_message_) deliver(message_);
          message_.clear();
          in_message_ = false;
        }
        break;
      case 0x1:
      case 0x2:
        if (in_message_) fail("the gateway interleaved two messages");
        if (fin) {
          if (opcode == 0x1) deliver(body);
        } else {
          in_message_ = true;
          text_message_ = opcode == 0x1;
          message_.assign(body);
        }
        break;
      case 0x8:
        if (!close_sent_) {
          draining_ = false;
          // Echo the status code, as the closing handshake asks.
          append_frame(0x8, true, body.substr(0, std::min<std::size_t>(body.size(), 2)));
          close_sent_ = true;
        }
        return false;
      case 0x9:
        append_frame(0xA, true, body);
        break;
      case 0xA:
        break;
      default:
        fail("the gateway sent a frame of unknown kind " + std::to_string(opcode));
    }
  }
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  } else if (in_pos_ > (1u << 20)) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  return true;
}

bool Connector::read_socket() {
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (close_sent_) return false;
      fail("connection to the gateway lost: " + os_error(errno));
    }
    if (n == 0) {
      if (!close_sent_) note("the gateway closed the connection");
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    if (!handle_frames()) return false;
    if (static_cast<std::size_t>(n) < sizeof buf) return true;
  }
}

int Connector::run() {
  // Bytes that arrived together with the handshake answer are framed first.
  if (!handle_frames()) {
    flush_socket();
    return 0;
  }
  while (true) {
    pollfd fds[3];
    nfds_t nfds = 0;
    fds[nfds++] = {sock_, static_cast<short>(POLLIN | (out_pos_ < out_.size() ? POLLOUT : 0)), 0};
    const bool want_stdin = stdin_open_ && out_.size() - out_pos_ < kMaxPendingOut;
    if (want_stdin) fds[nfds++] = {STDIN_FILENO, POLLIN, 0};
    // While replies are awaited after the input ended: a pipe whose reader has gone reports an error.
    if (draining_) fds[nfds++] = {STDOUT_FILENO, 0, 0};
    int timeout = -1;
    if (close_sent_ || draining_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>((close_sent_ ? close_deadline_ : idle_deadline_) -
                                                                      std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        if (close_sent_) return 0;
        note("the gateway has sent nothing for " + std::to_string(kIdleAfterInput.count()) +
             " s since the input ended; closing without the replies still owed");
        send_close();
        flush_socket();
        continue;
      }
      timeout = static_cast<int>(left);
    }
    const int r = ::poll(fds, nfds, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("poll failed: " + os_error(errno));
    }
    if (r == 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!read_socket()) {
        flush_socket();
        return 0;
      }
    }
    if (want_stdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      read_stdin();
    } else if (draining_ && (fds[nfds - 1].revents & (POLLHUP | POLLERR))) {
      send_close();  // the client application has gone: nobody reads the replies
    }
    if (out_pos_ < out_.size()) flush_socket();
  }
}

struct Address {
  std::string host;
  std::string port;
};

Address parse_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    fail("CORVALLEN_GATEWAY_ADDR must be host:port, got \"" + std::string(text) + "\"", 2);
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, std::string(text.substr(colon + 1))};
}

int connect_gateway(const Address& addr, const std::string& shown) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(addr.host.c_str(), addr.port.c_str(), &hints, &res); rc != 0) {
    fail("cannot resolve the gateway address " + shown + ": " + gai_strerror(rc));
  }
  int err = 0;
  int sock = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      err = errno;
      continue;
    }
    if (::connect(sock, ai->ai_addr, ai->ai_addrlen) == 0) break;
    err = errno;
    ::close(sock);
    sock = -1;
  }
  freeaddrinfo(res);
  if (sock < 0) {
    if (err == ECONNREFUSED) fail("the Corvallen gateway is not running (nothing listens on " + shown + ")");
    fail("cannot connect to the Corvallen gateway at " + shown + ": " + os_error(err));
  }
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

bool header_is(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return true;
}

// Sends the upgrade request and reads the answer; returns the bytes that followed the answer.
std::string handshake(int sock, const Address& addr, const std::string& client_id, const std::string& shown) {
  unsigned char nonce[16];
  if (getrandom(nonce, sizeof nonce, 0) != sizeof nonce) fail("cannot draw random bytes: " + os_error(errno));
  const std::string key = base64(nonce, sizeof nonce);
  const bool v6 = addr.host.find(':') != std::string::npos;
  std::string request = "GET /ws?client_id=" + url_encode(client_id) + " HTTP/1.1\r\nHost: " +
                        (v6 ? "[" + addr.host + "]" : addr.host) + ":" + addr.port +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot talk to the gateway at " + shown + ": " + os_error(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  std::size_t end = std::string::npos;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > 64 * 1024) fail("the gateway sent an oversized handshake answer");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{sock, POLLIN, 0};
    const int r = left > 0 ? ::poll(&pfd, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fail("the gateway at " + shown + " did not answer the WebSocket handshake");
    char buf[4096];
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the gateway at " + shown + " closed the connection during the WebSocket handshake");
    answer.append(buf, static_cast<std::size_t>(n));
  }

  std::string_view head(answer.data(), end);
  const auto first_eol = head.find("\r\n");
  const std::string_view status = head.substr(0, first_eol);
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status.substr(9, 3) != "101") {
    fail("the gateway refused the connection: " + std::string(status));
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  const std::string accept_src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  SHA1(reinterpret_cast<const unsigned char*>(accept_src.data()), accept_src.size(), digest);
  const std::string expected = base64(digest, sizeof digest);
  bool accepted = false;
  std::string_view rest = first_eol == std::string_view::npos ? std::string_view{} : head.substr(first_eol + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    std::string_view value;
    if (header_is(line, "sec-websocket-accept", value) && value == expected) accepted = true;
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  if (!accepted) fail("the gateway's WebSocket handshake answer is not valid");
  return answer.substr(end + 4);
}

void usage() {
  std::fprintf(stderr,
               "usage: cv_connector --client-id ID\n"
               "Relays MCP messages between standard input/output and the Corvallen gateway.\n"
               "The gateway address comes from CORVALLEN_GATEWAY_ADDR (host:port), default %s.\n",
               std::string(kDefaultAddr).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string client_id;
  bool have_id = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--client-id" && i + 1 < argc) {
      client_id = argv[++i];
      have_id = true;
    } else if (arg.starts_with("--client-id=")) {
      client_id = std::string(arg.substr(12));
      have_id = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (!have_id) {
    usage();
    return 2;
  }

  const char* env = std::getenv("CORVALLEN_GATEWAY_ADDR");
  const std::string shown = env && *env ? env : std::string(kDefaultAddr);
  const Address addr = parse_address(shown);
  const int sock = connect_gateway(addr, shown);
  std::string early = handshake(sock, addr, client_id, shown);
  if (::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK) < 0) fail("cannot set up the socket: " + os_error(errno));

  // Larger pipes to the client application: a large message crosses in fewer hand-overs. Best effort
  // (standard input and output may not be pipes, and the system may refuse the size).
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);

  Connector connector(sock);
  connector.feed(std::move(early));
  const int rc = connector.run();
  ::close(sock);
  return rc;
}
