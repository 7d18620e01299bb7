#pragma once
// Who is at the other end of a loopback TCP connection: the OS user owning the peer socket, looked
// up in the kernel's socket table. The connector endpoint serves only its own user's processes.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace cv::api {

struct Endpoint {
  int family = 0;                      // AF_INET or AF_INET6
  std::array<unsigned char, 16> addr{};  // network order; IPv4 in the first 4 bytes
  std::uint16_t port = 0;              // host order
};

// `local` is our end of the connection, `peer` the remote end, both as our socket sees them.
std::expected<uid_t, std::string> loopback_peer_owner(const Endpoint& local, const Endpoint& peer);

}  // namespace cv::api
