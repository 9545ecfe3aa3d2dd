// Carrying one request of the service (one stream of the tunnel) to the seller's local
// model server and streaming its answer back: which requests may go at all and where, the
// headers sent, and the request task with its deadline, idle limit, chunking and
// cancellation. The connection (connection.hpp) admits streams, collects their bodies and
// starts the tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "platform/runtime.hpp"
#include "platform/url.hpp"
#include "supplier_tunnel/local_http.hpp"
#include "supplier_tunnel/protocol.hpp"
#include "supplier_tunnel/status.hpp"

namespace tolvara::supplier_tunnel {

inline constexpr std::string_view kClientLogTarget = "tolvara_connect_lib::supplier_tunnel::client";

inline constexpr std::size_t writer_channel_capacity = 256;
inline constexpr std::chrono::seconds answer_idle_limit{300};
inline constexpr std::chrono::seconds default_request_deadline{600};
inline constexpr std::chrono::milliseconds min_request_deadline{1'000};
inline constexpr std::chrono::milliseconds max_request_deadline{1'800'000};

// The open's timeout_ms clamped to 1 s - 30 min; 600 s without one.
Duration request_deadline(const std::optional<std::uint64_t>& timeout_ms);

// The target on the local server for a method and path of the service, or nothing when the
// request is not served through the tunnel: only GET and POST, only paths under /v1/ or
// /v1beta/ (after dot segments are resolved), only on the local server itself.
std::optional<url::Url> local_request_target(std::string_view method, std::string_view path, const url::Url& local_url);

// The open's headers for the local server: its own but those never sent there, then
// accept-encoding identity, then the local key (authorization; x-goog-api-key for the
// protocol "google", x-api-key for "anthropic").
std::vector<Header> local_request_headers(const std::vector<Header>& open_headers, std::string_view protocol,
                                          const std::optional<std::string>& local_key);

// A piece of an answer body as response chunk payloads of at most 64 KiB.
std::vector<std::string_view> answer_chunks(std::string_view piece);

// What a request task puts on the writer channel: frames of its stream, then one done note.
// seq tells the connection's requests apart when the service reuses a stream id.
struct WriterItem {
  struct Done {
    std::uint32_t stream = 0;
    std::uint64_t seq = 0;
    bool ok = false;
    bool operator==(const Done&) const = default;
  };
  std::variant<TunnelFrame, Done> value;
};

// The bounded channel from the request tasks to the connection's one writer. Everything on
// it runs on the connection's executor (a strand or a single-threaded runner).
class WriterChannel {
 public:
  WriterChannel(asio::any_io_executor ex, std::function<void()> on_item,
                std::size_t capacity = writer_channel_capacity);

  // Waits while the channel is full; false once it is closed.
  Task<bool> send(WriterItem item);
  bool try_receive(WriterItem& out);
  // Later and waiting sends fail.
  void close();

 private:
  asio::experimental::channel<void(boost::system::error_code, WriterItem)> channel_;
  std::function<void()> on_item_;
};

// Adds one to the failed count (the listener hears of it).
void count_failed(SharedTunnelStatus& status);
void set_in_flight(SharedTunnelStatus& status, std::uint32_t n);
TunnelFrame fail_frame(std::uint32_t stream, std::string code, std::string message);
// Counts a failed request and gives the one fail frame that answers it.
std::vector<TunnelFrame> fail_reply(SharedTunnelStatus& status, std::uint32_t stream, std::string code,
                                    std::string message);

struct ServeRequest {
  std::uint32_t stream = 0;
  std::uint64_t seq = 0;
  std::string method;
  url::Url target;
  std::vector<Header> headers;
  std::string body;
  Duration deadline = default_request_deadline;
};

// The request task. Sends the answer's frames and finally a done note; when its task is
// cancelled it stops at once and sends nothing more.
Task<void> serve_request(ServeRequest request, std::shared_ptr<LocalHttpClient> client,
                         std::shared_ptr<WriterChannel> writer, Duration idle_limit = answer_idle_limit);

// The connection's end of a running request's cancel signal: dropping it cancels the task.
class CancelSender {
 public:
  CancelSender() = default;
  explicit CancelSender(std::shared_ptr<asio::cancellation_signal> signal) : signal_(std::move(signal)) {}
  CancelSender(CancelSender&& o) noexcept = default;
  CancelSender& operator=(CancelSender&& o) noexcept {
    if (this != &o) {
      fire();
      signal_ = std::move(o.signal_);
    }
    return *this;
  }
  ~CancelSender() { fire(); }
  // The task ended by itself: nothing to cancel.
  void disarm() { signal_.reset(); }

 private:
  void fire() {
    if (auto s = std::exchange(signal_, nullptr)) s->emit(asio::cancellation_type::terminal);
  }
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// Starts serve_request on the executor, not awaited; the sender cancels it.
CancelSender spawn_request(asio::any_io_executor ex, ServeRequest request, std::shared_ptr<LocalHttpClient> client,
                           std::shared_ptr<WriterChannel> writer, Duration idle_limit = answer_idle_limit);

}  // namespace tolvara::supplier_tunnel
