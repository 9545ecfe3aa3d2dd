#include "antigravity/relay/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvara::antigravity {
namespace {

namespace ip = boost::asio::ip;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void put_address(__be32 out[4], const ip::address& a) {
  std::memset(out, 0, 16);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), 16);
  }
}

// One exact lookup: the socket whose source is the peer and whose destination is us.
std::optional<uid_t> ask_kernel(int family, const ip::address& peer, std::uint16_t peer_port, const ip::address& local,
                                std::uint16_t local_port) {
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(peer_port);
  msg.req.id.idiag_dport = htons(local_port);
  put_address(msg.req.id.idiag_src, peer);
  put_address(msg.req.id.idiag_dst, local);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;

  auto len = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(diag->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace

bool is_loopback_peer(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, v6).to_bytes()[0] == 127;
}

std::optional<uid_t> local_peer_owner(const ip::tcp::endpoint& peer, const ip::tcp::endpoint& local) {
  ip::address p = peer.address(), l = local.address();
  // A peer on a dual-stack socket that came in over IPv4 owns an IPv4 socket.
  if (p.is_v6() && p.to_v6().is_v4_mapped() && l.is_v6() && l.to_v6().is_v4_mapped()) {
    auto owner = ask_kernel(AF_INET, ip::make_address_v4(ip::v4_mapped, p.to_v6()), peer.port(),
                            ip::make_address_v4(ip::v4_mapped, l.to_v6()), local.port());
    if (owner) return owner;
  }
  return ask_kernel(p.is_v4() ? AF_INET : AF_INET6, p, peer.port(), l, local.port());
}

bool peer_allowed(const ip::tcp::endpoint& peer, const ip::tcp::endpoint& local) {
  if (!is_loopback_peer(peer.address())) return false;
  auto owner = local_peer_owner(peer, local);
  return owner && *owner == ::getuid();
}

}  // namespace tolvara::antigravity
