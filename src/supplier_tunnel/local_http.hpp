// The HTTP/1.1 client for the seller's local model server. It speaks to that one server
// only: no proxy of any kind, no redirect followed (a 3xx is an answer like any other), no
// decompression (the caller asks for identity and refuses anything else), and header names
// and values it cannot send safely are refused before anything is sent. An answer's head
// comes first; its body is then read piece by piece, so that a slow reader holds the local
// server back instead of piling its answer up in memory.
//
// Every wait is cancellable: cancelling the awaiting task closes the exchange. Idle
// connections are kept for reuse for up to 30 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/url.hpp"
#include "supplier_tunnel/protocol.hpp"

namespace tolvara::supplier_tunnel {

struct LocalHttpError {
  enum class Kind {
    connect,  // the connection (name, TCP, TLS) could not be made
    timeout,  // the client's own time limit
    other,
  };
  Kind kind = Kind::other;
  std::string text;  // never the address, never a header value
  bool operator==(const LocalHttpError&) const = default;
};

struct LocalHttpRequest {
  std::string method;  // "GET" or "POST"
  url::Url target;     // http or https
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent with a Content-Length
};

struct LocalHttpOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds idle_keep{30000};
  std::string user_agent;              // empty: the program's
  std::optional<std::string> ca_file;  // https: trust only this file (tests); else the system's roots
};

class LocalHttpClient;

// An answer whose head has arrived. Reading stops when the object goes; a connection whose
// body was read to its end goes back to the client for reuse.
class LocalHttpResponse {
 public:
  std::uint16_t status = 0;
  std::vector<Header> headers;  // names as the server wrote them, in order

  ~LocalHttpResponse();
  LocalHttpResponse(const LocalHttpResponse&) = delete;
  LocalHttpResponse& operator=(const LocalHttpResponse&) = delete;

  // The next piece of the body as it arrives (never empty, at most one read of 64 KiB and
  // what the head's read brought), or nothing at its end. With an idle limit, a wait for the server that lasts that long ends the read
  // with a timeout; the limit is watched by one timer for the whole answer, not per read.
  Task<std::expected<std::optional<std::string>, LocalHttpError>> read(
      std::optional<std::chrono::steady_clock::duration> idle_limit = std::nullopt);

  struct State;
  explicit LocalHttpResponse(std::unique_ptr<State> state);

 private:
  friend class LocalHttpClient;
  std::unique_ptr<State> state_;
};

class LocalHttpClient : public std::enable_shared_from_this<LocalHttpClient> {
 public:
  static std::shared_ptr<LocalHttpClient> make(LocalHttpOptions options = {});
  ~LocalHttpClient();

  // Sends the request and waits for the answer's head (no time limit of its own beyond
  // connecting; callers set deadlines).
  Task<std::expected<std::unique_ptr<LocalHttpResponse>, LocalHttpError>> send(LocalHttpRequest request);

  // Connections kept idle right now (tests).
  std::size_t idle_connections() const;

  struct Impl;
  explicit LocalHttpClient(LocalHttpOptions options);

 private:
  friend struct LocalHttpResponse::State;
  std::unique_ptr<Impl> impl_;
};

// The client the tunnel and the seller's commands use: the options above at their defaults.
std::shared_ptr<LocalHttpClient> local_http_client();

// A header name is a token; a value holds no control character but tab (and no DEL).
bool sendable_header_name(std::string_view name);
bool sendable_header_value(std::string_view value);

}  // namespace tolvara::supplier_tunnel
