#include "supplier_tunnel/forward.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/log.hpp"
#include "supplier_tunnel/deadline.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 15> to_local_drop_list = {
    "authorization", "x-api-key",           "x-goog-api-key",   "cookie",
    "host",          "accept-encoding",     "content-length",   "connection",
    "keep-alive",    "proxy-authorization", "proxy-connection", "te",
    "trailer",       "transfer-encoding",   "upgrade"};

constexpr std::array<std::string_view, 12> from_local_drop_list = {
    "set-cookie",         "server",           "x-powered-by", "content-length", "connection",        "keep-alive",
    "proxy-authenticate", "proxy-connection", "te",           "trailer",        "transfer-encoding", "upgrade"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Every character at U+0020 or above and outside U+007F-U+009F (C1 controls as UTF-8 are
// C2 80 - C2 9F).
bool visible_path(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < path.size()) {
      auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7e;
  });
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

Duration request_deadline(const std::optional<std::uint64_t>& timeout_ms) {
  if (!timeout_ms) return default_request_deadline;
  auto ms = std::clamp<std::uint64_t>(*timeout_ms, min_request_deadline.count(), max_request_deadline.count());
  return std::chrono::milliseconds(ms);
}

std::optional<url::Url> local_request_target(std::string_view method, std::string_view path,
                                             const url::Url& local_url) {
  if (method != "GET" && method != "POST") return std::nullopt;
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.size() > 1 && path.starts_with("//")) return std::nullopt;
  if (path.find('\\') != std::string_view::npos || path.find('#') != std::string_view::npos) return std::nullopt;
  if (!visible_path(path)) return std::nullopt;
  std::string base = local_url.serialize();
  while (base.ends_with('/')) base.pop_back();
  auto target = url::parse(base + std::string(path));
  if (!target) return std::nullopt;
  if (target->scheme != local_url.scheme || target->host != local_url.host || target->port != local_url.port) {
    return std::nullopt;
  }
  if (!target->username.empty() || !target->password.empty()) return std::nullopt;
  if (!target->path.starts_with("/v1/") && !target->path.starts_with("/v1beta/")) return std::nullopt;
  return target;
}

std::vector<Header> local_request_headers(const std::vector<Header>& open_headers, std::string_view protocol,
                                          const std::optional<std::string>& local_key) {
  std::vector<Header> out;
  for (const auto& h : open_headers) {
    if (!listed(to_local_drop_list, lower(h.first))) out.push_back(h);
  }
  out.emplace_back("accept-encoding", "identity");
  if (local_key) {
    out.emplace_back("authorization", "Bearer " + *local_key);
    if (protocol == "google")
      out.emplace_back("x-goog-api-key", *local_key);
    else if (protocol == "anthropic")
      out.emplace_back("x-api-key", *local_key);
  }
  return out;
}

std::vector<std::string_view> answer_chunks(std::string_view piece) {
  std::vector<std::string_view> out;
  while (!piece.empty()) {
    std::size_t n = std::min(piece.size(), max_response_chunk);
    out.push_back(piece.substr(0, n));
    piece.remove_prefix(n);
  }
  return out;
}

WriterChannel::WriterChannel(asio::any_io_executor ex, std::function<void()> on_item, std::size_t capacity)
    : channel_(std::move(ex), capacity), on_item_(std::move(on_item)) {}

Task<bool> WriterChannel::send(WriterItem item) {
  if (!channel_.is_open()) co_return false;
  auto [ec] =
      co_await channel_.async_send(boost::system::error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return false;
  if (on_item_) on_item_();
  co_return true;
}

bool WriterChannel::try_receive(WriterItem& out) {
  bool got = false;
  channel_.try_receive([&](boost::system::error_code ec, WriterItem item) {
    if (!ec) {
      out = std::move(item);
      got = true;
    }
  });
  return got;
}

void WriterChannel::close() { channel_.close(); }

void count_failed(SharedTunnelStatus& status) {
  status.update([](TunnelStatus& s) { s.failed += 1; });
}

void set_in_flight(SharedTunnelStatus& status, std::uint32_t n) {
  status.update([n](TunnelStatus& s) { s.in_flight = n; });
}

TunnelFrame fail_frame(std::uint32_t stream, std::string code, std::string message) {
  return TunnelFrame{stream, FailBody{std::move(code), std::move(message)}};
}

std::vector<TunnelFrame> fail_reply(SharedTunnelStatus& status, std::uint32_t stream, std::string code,
                                    std::string message) {
  count_failed(status);
  std::vector<TunnelFrame> out;
  out.push_back(fail_frame(stream, std::move(code), std::move(message)));
  return out;
}

namespace {

struct Failure {
  std::string code;
  std::string message;
};

// The answer's head for the service, or the failure when the answer is compressed.
std::expected<std::vector<Header>, Failure> forwarded_headers(const std::vector<Header>& headers) {
  std::vector<Header> out;
  for (const auto& [name, value] : headers) {
    std::string lname = lower(name);
    if (lname == "content-encoding") {
      std::string encoding = lower(trim_ascii(visible_ascii(value) ? std::string_view(value) : std::string_view()));
      if (!encoding.empty() && encoding != "identity") {
        return std::unexpected(Failure{"local_error", "the local tool answered compressed (" + encoding + ")"});
      }
      continue;
    }
    if (listed(from_local_drop_list, lname)) continue;
    bool clean = std::all_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return (c >= 0x20 || c == '\t') && c <= 0x7e;
    });
    if (!clean) continue;
    out.emplace_back(std::move(lname), value);
  }
  return out;
}

Failure failure_of(const LocalHttpError& e) {
  switch (e.kind) {
    case LocalHttpError::Kind::connect: return {"connect", e.text};
    case LocalHttpError::Kind::timeout: return {"timeout", e.text};
    case LocalHttpError::Kind::other: break;
  }
  return {"local_error", e.text};
}

// The exchange up to the end frame; the failure when it broke off. Sends go through the
// writer; a closed writer ends the exchange quietly (ok false).
Task<std::expected<bool, Failure>> exchange(ServeRequest& r, LocalHttpClient& client, WriterChannel& writer,
                                            Duration idle_limit, Clock::time_point start) {
  LocalHttpRequest request{r.method, r.target, std::move(r.headers), std::nullopt};
  if (r.method == "POST") request.body = std::move(r.body);
  auto answer = co_await within(r.deadline, client.send(std::move(request)));
  if (!answer) co_return std::unexpected(Failure{"timeout", "the local tool did not answer in time"});
  if (!*answer) co_return std::unexpected(failure_of(answer->error()));
  LocalHttpResponse& response = ***answer;

  auto headers = forwarded_headers(response.headers);
  if (!headers) co_return std::unexpected(headers.error());
  WriterItem head{TunnelFrame{r.stream, ResponseHead{response.status, std::move(*headers)}}};
  if (!co_await writer.send(std::move(head))) co_return false;

  for (;;) {
    auto piece = co_await response.read(idle_limit);
    if (!piece && piece.error().kind == LocalHttpError::Kind::timeout) {
      co_return std::unexpected(Failure{"timeout", "the local tool stopped sending"});
    }
    if (!piece) co_return std::unexpected(Failure{"local_error", piece.error().text});
    if (!*piece) break;
    std::string& bytes = **piece;
    if (bytes.size() <= max_response_chunk) {
      // The usual case: the piece is one chunk and travels as it is.
      WriterItem item{TunnelFrame{r.stream, ResponseChunk{std::move(bytes)}}};
      if (!co_await writer.send(std::move(item))) co_return false;
      continue;
    }
    for (std::string_view chunk : answer_chunks(bytes)) {
      WriterItem item{TunnelFrame{r.stream, ResponseChunk{std::string(chunk)}}};
      if (!co_await writer.send(std::move(item))) co_return false;
    }
  }
  log::info(kClientLogTarget, "supplier tunnel stream {}: {} in {} ms", r.stream, response.status, millis_since(start));
  WriterItem end{TunnelFrame{r.stream, ResponseEnd{}}};
  co_return co_await writer.send(std::move(end));
}

}  // namespace

Task<void> serve_request(ServeRequest r, std::shared_ptr<LocalHttpClient> client, std::shared_ptr<WriterChannel> writer,
                         Duration idle_limit) {
  const auto start = Clock::now();
  const std::uint32_t stream = r.stream;
  try {
    auto outcome = co_await exchange(r, *client, *writer, idle_limit, start);
    bool ok = outcome && *outcome;
    if (!outcome) {
      log::info(kClientLogTarget, "supplier tunnel stream {}: failed ({})", stream, outcome.error().code);
      WriterItem fail{fail_frame(stream, outcome.error().code, outcome.error().message)};
      co_await writer->send(std::move(fail));
    }
    WriterItem done{WriterItem::Done{stream, r.seq, ok}};
    co_await writer->send(std::move(done));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    log::info(kClientLogTarget, "supplier tunnel stream {}: cancelled after {} ms", stream, millis_since(start));
  }
}

CancelSender spawn_request(asio::any_io_executor ex, ServeRequest request, std::shared_ptr<LocalHttpClient> client,
                           std::shared_ptr<WriterChannel> writer, Duration idle_limit) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, serve_request(std::move(request), std::move(client), std::move(writer), idle_limit),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr e) {
                   if (e) panic_hook(describe_exception(e));
                 }));
  return CancelSender(std::move(signal));
}

}  // namespace tolvara::supplier_tunnel
