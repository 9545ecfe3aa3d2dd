// HTTP/2 on one relay connection: every stream's request is handled at the same time (up
// to 200), request bodies arrive only as fast as handlers read them, and answers are sent
// only as fast as the client takes them.
#pragma once

#include <memory>
#include <string>

#include "antigravity/relay/exchange.hpp"
#include "antigravity/relay/tls_stream.hpp"

namespace tolvara::antigravity {

// `already_read` starts with the client's connection preface.
Task<void> serve_http2(std::shared_ptr<TlsStream> stream, std::string already_read, RequestHandler handler);

}  // namespace tolvara::antigravity
