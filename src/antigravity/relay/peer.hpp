// Who may talk to the relay: only programs of this computer's loopback, and of those only
// the ones running as the relay's own user, whose key the relay spends.
#pragma once

#include <sys/types.h>

#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace tolvara::antigravity {

// 127.0.0.0/8, ::1, or an IPv4-mapped IPv6 address whose IPv4 address starts with 127.
bool is_loopback_peer(const boost::asio::ip::address& address);

// The user that owns the other end of an accepted TCP connection on this computer, asked
// of the kernel's socket diagnostics; nothing when the kernel does not know the socket.
std::optional<uid_t> local_peer_owner(const boost::asio::ip::tcp::endpoint& peer,
                                      const boost::asio::ip::tcp::endpoint& local);

// A loopback peer owned by the relay's own user.
bool peer_allowed(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local);

}  // namespace tolvara::antigravity
