#include "supplier_tunnel/proxy_connect.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/encoding.hpp"
#include "platform/files.hpp"

namespace tolvara::supplier_tunnel {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t max_answer_head = 16'384;
constexpr std::size_t max_socks_field = 255;

using Stream = std::expected<tcp::socket, std::string>;

// One open_stream call. Everything in it runs on one strand: the work, the time limit and
// the wake-up of the waiting caller.
struct Attempt {
  explicit Attempt(asio::any_io_executor strand) : strand(strand), wake(strand), limit(strand) {}

  void finish(Stream stream, ConnectError::Kind kind = ConnectError::Kind::failed) {
    if (done) return;
    done = true;
    if (stream) {
      socket.emplace(std::move(*stream));
    } else {
      error = ConnectError{kind, std::move(stream.error())};
    }
    limit.cancel();
    wake.cancel();
  }

  // Gives up: the work's sockets are closed, and the work, when it comes back, finds the
  // attempt done and drops what it has.
  void abandon(std::string text, ConnectError::Kind kind) {
    for (tcp::socket* s : live) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
    finish(std::unexpected(std::move(text)), kind);
  }

  asio::any_io_executor strand;
  asio::steady_timer wake;
  asio::steady_timer limit;
  bool done = false;
  std::optional<tcp::socket> socket;
  ConnectError error;
  std::vector<tcp::socket*> live;  // the work's sockets, closed when the limit passes
};

// Keeps a socket in the attempt's list while the work waits on it.
class Live {
 public:
  Live(Attempt& a, tcp::socket& s) : a_(a), s_(&s) { a_.live.push_back(s_); }
  ~Live() { std::erase(a_.live, s_); }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

 private:
  Attempt& a_;
  tcp::socket* s_;
};

// What the work returns once the attempt is done without it (nobody reads it).
const std::string abandoned = "abandoned";

Task<Stream> connect_any(Attempt& a, const std::vector<tcp::endpoint>& endpoints) {
  std::string last = "could not resolve to any address";
  for (const auto& endpoint : endpoints) {
    tcp::socket s(a.strand);
    Live live(a, s);
    auto [ec] = co_await s.async_connect(endpoint, use_tuple);
    if (a.done) co_return std::unexpected(abandoned);
    if (!ec) co_return std::move(s);
    last = ec.message();
  }
  co_return std::unexpected(std::move(last));
}

// Resolves and connects to the first address that takes the connection.
Task<Stream> connect_host(Attempt& a, const Resolver& resolve, const std::string& host, std::uint16_t port) {
  auto endpoints = co_await resolve(host, port);
  if (a.done) co_return std::unexpected(abandoned);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  co_return co_await connect_any(a, *endpoints);
}

std::optional<asio::ip::address> ip_literal(const std::string& host) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

Task<Stream> through_socks5(Attempt& a, const Resolver& resolve, const std::string& host, std::uint16_t port,
                            const ProxyConfig& proxy) {
  auto fail = [](std::string_view text) { return std::unexpected(fmt::format("proxy: {}", text)); };
  if (auto problem = socks_credentials_problem(proxy.user, proxy.password)) co_return fail(*problem);

  Socks5Target target{{}, port};
  if (proxy.kind == ProxyKind::socks5) {
    // The server's name is resolved here; the first address is the one asked for.
    auto endpoints = co_await resolve(host, port);
    if (a.done) co_return std::unexpected(abandoned);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    if (endpoints->empty()) co_return std::unexpected("no address for the server");
    target.host = endpoints->front().address();
  } else if (auto literal = ip_literal(host)) {
    target.host = *literal;
  } else {
    target.host = host;
  }

  auto stream = co_await connect_host(a, resolve, proxy.host, proxy.port);
  if (!stream) co_return fail(stream.error());
  {
    Live live(a, *stream);
    auto done = co_await socks5_connect(*stream, target, proxy.user, proxy.password);
    if (a.done) co_return std::unexpected(abandoned);
    if (!done) co_return fail(done.error());
  }
  co_return std::move(stream);
}

Task<Stream> through_http(Attempt& a, const Resolver& resolve, const std::string& host, std::uint16_t port,
                          const ProxyConfig& proxy) {
  auto stream = co_await connect_host(a, resolve, proxy.host, proxy.port);
  if (!stream) co_return stream;
  {
    Live live(a, *stream);
    auto done = co_await http_connect(*stream, host, port, proxy);
    if (a.done) co_return std::unexpected(abandoned);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return std::move(stream);
}

Task<void> connect_work(std::shared_ptr<Attempt> a, std::string host, std::uint16_t port,
                        std::optional<ProxyConfig> proxy, Resolver resolve) {
  Stream stream = std::unexpected(std::string());
  if (!proxy) {
    stream = co_await connect_host(*a, resolve, host, port);
  } else if (proxy->kind == ProxyKind::http) {
    stream = co_await through_http(*a, resolve, host, port, *proxy);
  } else {
    stream = co_await through_socks5(*a, resolve, host, port, *proxy);
  }
  if (stream) {
    boost::system::error_code ignored;
    stream->set_option(tcp::no_delay(true), ignored);
  }
  a->finish(std::move(stream));
}

// What the strand hands back: a socket or an error (default-constructible, as a
// coroutine's result must be).
struct Outcome {
  std::optional<tcp::socket> socket;
  ConnectError error;
};

Task<Outcome> run_limited(std::shared_ptr<Attempt> a, std::string host, std::uint16_t port,
                          std::optional<ProxyConfig> proxy, ConnectOptions options) {
  Resolver resolve = options.resolve ? std::move(options.resolve) : Resolver(system_resolve);
  asio::co_spawn(a->strand, connect_work(a, std::move(host), port, std::move(proxy), std::move(resolve)),
                 [a](std::exception_ptr e) {
                   if (e) a->finish(std::unexpected(describe_exception(e)));
                 });
  a->limit.expires_after(options.limit);
  a->limit.async_wait([a](boost::system::error_code ec) {
    if (!ec && !a->done) a->abandon("connect timed out", ConnectError::Kind::timed_out);
  });
  if (!a->done) {
    a->wake.expires_at(asio::steady_timer::time_point::max());
    co_await a->wake.async_wait(use_tuple);
  }
  // The caller's wait was cancelled: the work is abandoned as at the limit.
  if (!a->done) a->abandon("connect cancelled", ConnectError::Kind::failed);
  co_return Outcome{std::move(a->socket), std::move(a->error)};
}

// Reads exactly buffer's size; the error text for a short read says the proxy closed.
Task<std::expected<void, std::string>> read_exact(tcp::socket& s, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await asio::async_read(s, buffer, use_tuple);
  if (ec == asio::error::eof) co_return std::unexpected("the proxy closed the connection");
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> write_all(tcp::socket& s, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

std::string_view socks_reply_text(unsigned code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown failure";
  }
}

// Unicode white space, as words of an answer line are separated.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  auto u = static_cast<unsigned char>(s[i]);
  if (u == ' ' || (u >= 0x09 && u <= 0x0D)) return 1;
  auto rest = s.substr(i);
  for (std::string_view w :
       {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
        "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"}) {
    if (rest.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

Task<ResolveResult> system_resolve(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

Task<std::expected<tcp::socket, ConnectError>> open_stream(std::string host, std::uint16_t port,
                                                           std::optional<ProxyConfig> proxy, ConnectOptions options) {
  auto caller = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(caller);
  auto attempt = std::make_shared<Attempt>(strand);
  Outcome outcome = co_await asio::co_spawn(
      strand, run_limited(attempt, std::move(host), port, std::move(proxy), std::move(options)), asio::use_awaitable);
  if (!outcome.socket) co_return std::unexpected(std::move(outcome.error));
  // Hand the connection over to the caller's executor.
  boost::system::error_code ec;
  auto protocol = outcome.socket->local_endpoint(ec).protocol();
  if (ec) co_return std::unexpected(ConnectError{ConnectError::Kind::failed, ec.message()});
  tcp::socket socket(caller);
  socket.assign(protocol, outcome.socket->release(), ec);
  if (ec) co_return std::unexpected(ConnectError{ConnectError::Kind::failed, ec.message()});
  co_return std::move(socket);
}

Task<std::expected<void, std::string>> socks5_connect(tcp::socket& socket, const Socks5Target& target,
                                                      const std::optional<std::string>& user,
                                                      const std::optional<std::string>& password) {
  using Result = std::expected<void, std::string>;
  const std::string pass = password.value_or("");
  if (auto problem = socks_credentials_problem(user, password)) co_return std::unexpected(std::string(*problem));

  // Greeting: version 5, one method: 0x02 user name and password, or 0x00 none.
  const unsigned char method = user ? 0x02 : 0x00;
  std::string greeting{'\x05', '\x01', static_cast<char>(method)};
  if (auto w = co_await write_all(socket, greeting); !w) co_return w;
  unsigned char choice[2];
  if (auto r = co_await read_exact(socket, asio::buffer(choice)); !r) co_return r;
  if (choice[0] != 0x05) co_return std::unexpected(fmt::format("not a SOCKS5 proxy (version {})", choice[0]));
  if (choice[1] == 0xFF) co_return std::unexpected("no acceptable authentication method");
  if (choice[1] != method) {
    co_return std::unexpected(
        fmt::format("the proxy chose authentication method {}, which was not offered", choice[1]));
  }

  if (user) {
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(user->size());
    auth += *user;
    auth += static_cast<char>(pass.size());
    auth += pass;
    if (auto w = co_await write_all(socket, auth); !w) co_return w;
    unsigned char status[2];
    if (auto r = co_await read_exact(socket, asio::buffer(status)); !r) co_return r;
    if (status[0] != 0x01) co_return std::unexpected("malformed authentication answer");
    if (status[1] != 0x00) co_return std::unexpected("user name and password refused");
  }

  // CONNECT request: version, command 1, reserved, address, port.
  std::string request{'\x05', '\x01', '\x00'};
  if (const auto* address = std::get_if<asio::ip::address>(&target.host)) {
    if (address->is_v4()) {
      request += '\x01';
      auto bytes = address->to_v4().to_bytes();
      request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      request += '\x04';
      auto bytes = address->to_v6().to_bytes();
      request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  } else {
    const auto& name = std::get<std::string>(target.host);
    if (name.empty() || name.size() > max_socks_field) {
      co_return std::unexpected("the server name must be 1 to 255 bytes");
    }
    request += '\x03';
    request += static_cast<char>(name.size());
    request += name;
  }
  request += static_cast<char>(target.port >> 8);
  request += static_cast<char>(target.port & 0xFF);
  if (auto w = co_await write_all(socket, request); !w) co_return w;

  // Reply: version, status, reserved, bound address (read whole, so that nothing of the
  // reply is left in the stream).
  unsigned char reply[4];
  if (auto r = co_await read_exact(socket, asio::buffer(reply)); !r) co_return r;
  if (reply[0] != 0x05) co_return std::unexpected(fmt::format("not a SOCKS5 proxy (version {})", reply[0]));
  if (reply[1] != 0x00) co_return std::unexpected(fmt::format("connect failed: {}", socks_reply_text(reply[1])));
  std::size_t rest = 0;
  switch (reply[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      unsigned char length = 0;
      if (auto r = co_await read_exact(socket, asio::buffer(&length, 1)); !r) co_return r;
      rest = std::size_t{length} + 2;
      break;
    }
    default: co_return std::unexpected(fmt::format("unknown address type {} in the answer", reply[3]));
  }
  unsigned char bound[255 + 2];
  if (auto r = co_await read_exact(socket, asio::buffer(bound, rest)); !r) co_return r;
  co_return Result{};
}

std::uint16_t connect_answer_status(std::string_view head) {
  std::string text = text::utf8_lossy(head);
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  // The second word.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size()) {
      std::size_t w = white_space_at(line, i);
      if (w == 0) break;
      i += w;
    }
    std::size_t start = i;
    while (i < line.size() && white_space_at(line, i) == 0) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return 0;
  std::string_view word = words[1];
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return 0;
  std::uint32_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return 0;
  }
  return static_cast<std::uint16_t>(n);
}

Task<std::expected<void, std::string>> http_connect(tcp::socket& socket, std::string_view host, std::uint16_t port,
                                                    const ProxyConfig& proxy) {
  std::string authority =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (proxy.user) {
    request +=
        "Proxy-Authorization: Basic " + encoding::base64(*proxy.user + ":" + proxy.password.value_or("")) + "\r\n";
  }
  request += "\r\n";
  if (auto w = co_await write_all(socket, request); !w) co_return w;

  std::string head;
  head.reserve(256);
  char byte = 0;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), use_tuple);
    if (ec == asio::error::eof) co_return std::unexpected("proxy closed the connection");
    if (ec) co_return std::unexpected(ec.message());
    head += byte;
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    if (head.size() > max_answer_head) co_return std::unexpected("proxy answer too long");
  }
  std::uint16_t status = connect_answer_status(head);
  if (status != 200) co_return std::unexpected(fmt::format("proxy refused CONNECT ({})", status));
  co_return std::expected<void, std::string>{};
}

}  // namespace tolvara::supplier_tunnel
