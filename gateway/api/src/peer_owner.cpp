/*
 * Finds the user id that owns the far end of a TCP connection by looking up the peer's own socket
 * in the kernel. Both endpoints are first reduced to plain IPv4 where they are mapped addresses,
 * so that the two lookups work on the same form. A netlink query is tried first, then the text
 * tables under /proc; the first success is returned. Calls share no state, as each opens its own
 * socket or file.
 */
#include "peer_owner.hpp"

#include <cv/util/fd.hpp>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace cv::api {

namespace {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the plain IPv4 endpoint the kernel files it under.
Endpoint unmap(Endpoint e) {
  if (e.family == AF_INET6) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(e.addr.data(), prefix, 12) == 0) {
      e.family = AF_INET;
      std::memmove(e.addr.data(), e.addr.data() + 12, 4);
      std::memset(e.addr.data() + 4, 0, 12);
    }
  }
  return e;
}


// One exact-socket query through NETLINK_SOCK_DIAG: the TCP socket whose own address is `peer` and
// whose remote address is `local`, i.e. the other end of our connection.
std::expected<uid_t, std::string> query_sock_diag(const Endpoint& local, const Endpoint& peer) {
  cv::util::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::unexpected(std::string("netlink socket: ") + std::strerror(errno));

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up one socket and answers with that entry or an error.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(peer.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer is the source here, since asking with our own end as the source would find our socket
  // and its owner. Ports are held in host order and need htons; addresses are already in network
  // order and are copied as they are.
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(local.port);
  std::memcpy(msg.req.id.idiag_src, peer.addr.data(), 16);
  std::memcpy(msg.req.id.idiag_dst, local.addr.data(), 16);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(std::string("netlink send: ") + std::strerror(errno));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("netlink receive: ") + std::strerror(errno));
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negative errno, so -2 is negated to 2 before it is turned into
        // text.
        return std::unexpected(std::string("no such socket: ") + std::strerror(-err->error));
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::unexpected(std::string("no such socket"));
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return static_cast<uid_t>(diag->idiag_uid);
      }
    }
  }
}

// The same answer from the text tables, for kernels without inet_diag.
std::expected<uid_t, std::string> query_proc(const Endpoint& local, const Endpoint& peer) {
  const char* path = peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(path);
  if (!in) return std::unexpected(std::string("cannot read ") + path);
  // Addresses appear as the 32-bit words of the address in host order, hex, then ":PORT".
  auto text = [&](const Endpoint& e) {
    std::string out;
    const std::size_t words = e.family == AF_INET ? 1 : 4;
    char tmp[16];
    for (std::size_t w = 0; w < words; ++w) {
      std::uint32_t v;
      std::memcpy(&v, e.addr.data() + 4 * w, 4);
      std::snprintf(tmp, sizeof tmp, "%08X", v);
      out += tmp;
    }
    std::snprintf(tmp, sizeof tmp, ":%04X", e.port);
    return out + tmp;
  };
  const std::string want_local = text(peer);
  const std::string want_remote = text(local);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The queue and timer columns are pairs joined by a colon, so each is read as one field and
    // the uid comes eighth.
    std::string slot, loc, rem, state, queues, timer, retr, uid;
    fields >> slot >> loc >> rem >> state >> queues >> timer >> retr >> uid;
    if (loc == want_local && rem == want_remote) return static_cast<uid_t>(std::stoul(uid));
  }
  return std::unexpected(std::string("no such socket in ") + path);
}

}  // namespace

std::expected<uid_t, std::string> loopback_peer_owner(const Endpoint& local, const Endpoint& peer) {
  const Endpoint l = unmap(local);
  const Endpoint p = unmap(peer);
  auto owner = query_sock_diag(l, p);
  if (owner) return owner;
  // Tried after every netlink failure, including an answer that the socket does not exist. If this
  // fails too, the caller gets both messages.
  auto fallback = query_proc(l, p);
  if (fallback) return fallback;
  return std::unexpected(owner.error() + "; " + fallback.error());
}

}  // namespace cv::api
