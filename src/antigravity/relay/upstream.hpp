// The relay's HTTP client towards Google and the service: HTTP/1.1 over TLS (or plain http),
// no proxy, no decoding of bodies. A connection whose answer was read to its end waits in
// the client's pool for the next request to the same origin, for a limited time. Both
// bodies stream: a request body is read from its reader only as fast as the upstream takes
// it, and an answer body is read from the upstream only when its consumer asks for the next
// piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "antigravity/relay/exchange.hpp"
#include "antigravity/relay/resolver.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace tolvara::antigravity {

namespace detail {
class IdlePool;
}

struct UpstreamRequest {
  std::string method = "GET";
  std::string url;                    // absolute http(s) address
  std::vector<http::Header> headers;  // the client sets Host and the body's framing itself
  // Collected bytes (sent with their length; shared ones are not copied), or a stream (sent
  // as it arrives, in chunks, unless it ends within its first few KiB).
  std::variant<std::string, std::shared_ptr<const std::string>, std::unique_ptr<BodyReader>> body;
};

struct UpstreamResponse {
  int status = 0;
  std::vector<http::Header> headers;  // as received, framing headers included
  std::unique_ptr<BodySource> body;   // `failed` when the upstream breaks off
};

using UpstreamResult = std::expected<UpstreamResponse, std::string>;

// The addresses of a host; each endpoint's port is replaced by the address's own port.
using HostLookup = std::function<Task<std::expected<Addresses, std::string>>(const std::string& host)>;

struct UpstreamOptions {
  HostLookup lookup;                                                     // empty: the system's ordinary resolution
  std::optional<std::uint16_t> port;                                     // instead of the address's own port (tests)
  std::optional<std::filesystem::path> ca_file;                          // trust only this authority (tests)
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);  // TCP and TLS
  int max_redirects = 0;                                                 // 0: a 3xx answer comes back as it came
  std::optional<std::string> user_agent;
  // How long a connection waits in the pool for its next request; zero: no pool.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  // Sent bytes that the peer has not acknowledged for this long end the connection (zero:
  // the system's bound, about 15 minutes). A path that stopped carrying bytes is given up
  // within it, while an answer that is slow to come over a live path is never cut: the
  // peer acknowledges what it got. 20 s rides out a short loss of the network (a Wi-Fi
  // roam, several retransmissions) and still leaves the request its answer, or the request
  // a second try, within the half minute a client waits.
  std::chrono::milliseconds unacknowledged_limit = std::chrono::seconds(20);
  // Keep-alive probes on a connection that has nothing to send (waiting in the pool, or
  // for an answer): the first after this much silence, then one each interval. A probe is
  // sent bytes too, so a dead path is noticed about `unacknowledged_limit` after the last
  // byte received, and a pooled connection on it is closed before a request can pick it.
  std::chrono::seconds keepalive_idle = std::chrono::seconds(15);
  std::chrono::seconds keepalive_interval = std::chrono::seconds(5);
};

// The connections in its pool belong to the runner of the tasks that opened them: the client
// goes before that runner does. A pooled connection older than the idle limit is closed when
// the client next looks for one to that origin.
class UpstreamClient {
 public:
  explicit UpstreamClient(UpstreamOptions options);
  ~UpstreamClient();

  // The answer once its head has arrived (interim 1xx answers are skipped), or why there is
  // none. Redirects (when allowed) keep the authorization only within one origin and never
  // go from https to http. The request is used up (its body read, its headers changed by
  // redirects). A pooled connection serves only a request whose body is in memory, and when
  // it turns out closed before any answer arrived the request goes again on a new one, if
  // that cannot apply it twice: its method is idempotent (GET, HEAD, OPTIONS, PUT, DELETE)
  // or no byte of it was written; a body that streams always takes a new connection.
  Task<UpstreamResult> send(UpstreamRequest& request) const;

 private:
  struct Tls;
  UpstreamOptions opt_;
  std::shared_ptr<Tls> tls_;
  std::shared_ptr<detail::IdlePool> pool_;
};

// Reads a request body whole; nothing when it breaks off or has more than `limit` bytes.
// With the size the request declares, the body is read straight into a text of that size.
Task<std::optional<std::string>> collect_request_body(BodyReader& reader, std::size_t limit,
                                                      std::optional<std::uint64_t> declared = std::nullopt);
// Reads an answer body whole; nothing when it breaks off or has more than `limit` bytes.
Task<std::optional<std::string>> collect_answer_body(BodySource& source, std::size_t limit);

// An answer body that is already whole.
std::unique_ptr<BodySource> body_of(std::string bytes);

}  // namespace tolvara::antigravity
