// HTTP/1.1 on one relay connection: requests one after the other (keep-alive), each handed
// to the handler, each answer written before the next request is read.
#pragma once

#include <string>

#include "antigravity/relay/exchange.hpp"
#include "antigravity/relay/tls_stream.hpp"

namespace tolvara::antigravity {

// Serves until the client closes, a request cannot be parsed or an answer breaks off.
// `already_read` holds the bytes read from the stream before (the protocol check).
Task<void> serve_http1(TlsStream& stream, std::string already_read, const RequestHandler& handler);

}  // namespace tolvara::antigravity
