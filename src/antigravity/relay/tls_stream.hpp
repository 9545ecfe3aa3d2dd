// The stream a relay connection speaks HTTP on: TLS over an accepted TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace tolvara::antigravity {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

}  // namespace tolvara::antigravity
