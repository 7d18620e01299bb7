#pragma once
// Raw loopback clients: an HTTP/1.1 exchange byte for byte, and a WebSocket client that speaks frames
// directly, so tests can send what a well-behaved client would not.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cv::test {

class RawWs {
 public:
  struct Frame {
    int opcode = -1;  // -1: the connection ended; -2: nothing within the time limit
    std::string payload;
  };

  // Connects and upgrades "/ws?<query>"; extra header lines (e.g. "Origin: x") go into the request.
  explicit RawWs(std::uint16_t port, const std::string& query = "client_id=test",
                 const std::vector<std::string>& extra_headers = {});
  ~RawWs();
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;
  int status() const { return status_; }  // the HTTP status of the upgrade answer
  int fd() const { return fd_; }

  void send_frame(int opcode, const std::string& payload, bool fin = true);
  void send_text(const std::string& payload) { send_frame(0x1, payload); }
  // The next frame (pings are not answered here), or -1 / -2.
  Frame read_frame(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  // The next text frame, skipping none.
  std::string read_text(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  void close_socket();

 private:
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int status_ = 0;
  std::string buf_;
};

// Raw HTTP/1.1 exchange on a fresh connection: the whole answer (status line, headers, body).
std::string http_exchange(std::uint16_t port, const std::string& request);

}  // namespace cv::test
