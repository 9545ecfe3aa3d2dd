#include "support/fake_tunnel_server.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "antigravity/certificates.hpp"
#include "platform/json.hpp"
#include "platform/tcp_or_tls.hpp"
#include "support/temp_home.hpp"

namespace tolvara::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
// A client's connection: plain, or TLS when the server speaks it.
using Stream = net::TcpOrTls;

struct Peer::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<PeerMessage> received;
  bool ended = false;
  int pongs = 0;
  int pings = 0;
  std::string head;
  std::vector<std::pair<std::string, std::string>> headers;

  // Set by the connection: queue an outgoing action on the server's thread.
  struct Out {
    enum class Kind { text, binary, ping, close, drop } kind;
    std::string data;
    std::uint16_t code = 0;
  };
  std::function<void(Out)> post;

  void push(PeerMessage m) {
    m.at = std::chrono::system_clock::now();
    {
      std::lock_guard lock(mu);
      received.push_back(std::move(m));
    }
    cv.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

std::string Peer::request_head() const {
  std::lock_guard lock(impl_->mu);
  return impl_->head;
}

std::optional<std::string> Peer::header(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [n, v] : impl_->headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<PeerMessage> Peer::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, wait, [&] { return !impl_->received.empty() || impl_->ended; });
  if (impl_->received.empty()) return std::nullopt;
  PeerMessage m = std::move(impl_->received.front());
  impl_->received.pop_front();
  return m;
}

std::optional<supplier_tunnel::TunnelFrame> Peer::next_frame(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!m) return std::nullopt;
    if (m->kind != PeerMessage::Kind::binary) continue;
    auto frame = supplier_tunnel::decode_frame(m->data);
    if (frame) return *frame;
  }
  return std::nullopt;
}

std::optional<std::string> Peer::next_text(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!m) return std::nullopt;
    if (m->kind == PeerMessage::Kind::text) return m->data;
  }
  return std::nullopt;
}

void Peer::send_text(std::string text) { impl_->post({Impl::Out::Kind::text, std::move(text)}); }
void Peer::send_frame(const supplier_tunnel::TunnelFrame& frame) {
  impl_->post({Impl::Out::Kind::binary, supplier_tunnel::encode_frame(frame)});
}
void Peer::send_bytes(std::string bytes) { impl_->post({Impl::Out::Kind::binary, std::move(bytes)}); }
void Peer::send_ping() { impl_->post({Impl::Out::Kind::ping, {}}); }
void Peer::close(std::uint16_t code, std::string reason) {
  impl_->post({Impl::Out::Kind::close, std::move(reason), code});
}
void Peer::drop() { impl_->post({Impl::Out::Kind::drop, {}}); }
bool Peer::ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}
int Peer::pongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}
int Peer::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

struct FakeTunnelServer::Impl {
  TunnelServerOptions options;
  asio::io_context ctx{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  int port = 0;
  std::unique_ptr<ssl::context> tls;
  std::optional<TempDir> dir;
  std::filesystem::path ca_path;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<int, std::string>> refusal;
  std::deque<Peer> fresh;
  std::vector<std::weak_ptr<Peer::Impl>> live;
  int upgrades = 0;
  int connections = 0;

  void make_authority() {
    using namespace antigravity;
    dir.emplace();
    const std::vector<std::string>& hosts = options.cert_hosts;
    auto now = std::chrono::system_clock::now();
    Validity validity{now - std::chrono::hours(1), now + std::chrono::hours(24)};
    auto ca_key = new_p256_key();
    auto params = ca_params("test", hosts);
    auto ca_cert = build_ca_certificate(params, ca_key->get(), random_serial(), validity);
    auto issuer = ca_issuer(params, std::move(*ca_key));
    auto leaf_key = new_p256_key();
    auto leaf = build_server_certificate(*issuer, hosts.front(), hosts, leaf_key->get(), random_serial(), validity);
    if (!ca_cert || !issuer || !leaf)
      throw std::runtime_error("test authority: " + (ca_cert ? leaf.error() : ca_cert.error()));
    ca_path = dir->path() / "ca.pem";
    write_text(ca_path, *certificate_pem(ca_cert->get()));
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(*certificate_pem(leaf->get())));
    auto key_pem = *private_key_pem(leaf_key->get());
    tls->use_private_key(asio::buffer(key_pem), ssl::context::pem);
  }

  void listen() {
    acceptor.emplace(ctx);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(64);
    port = acceptor->local_endpoint().port();
    asio::co_spawn(ctx, accept_loop(), asio::detached);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      if (!acceptor) co_return;
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      beast::tcp_stream tcp(std::move(socket));
      if (options.tls) {
        asio::co_spawn(ctx, handshake_then_serve(Stream(std::move(tcp), *tls)), asio::detached);
      } else {
        asio::co_spawn(ctx, serve(Stream(std::move(tcp))), asio::detached);
      }
    }
  }

  awaitable<void> handshake_then_serve(Stream stream) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    co_await serve(std::move(stream));
  }

  awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    auto [rec, n] = co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(use_awaitable));
    if (rec) co_return;
    auto peer = std::make_shared<Peer::Impl>();
    {
      std::string head = std::string(request.method_string()) + " " + std::string(request.target()) + " HTTP/1.1\r\n";
      for (const auto& f : request) {
        head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
        peer->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      peer->head = std::move(head);
    }
    std::optional<std::pair<int, std::string>> refused;
    {
      std::lock_guard lock(mu);
      ++upgrades;
      refused = refusal;
    }
    if (refused) {
      bhttp::response<bhttp::string_body> answer{static_cast<bhttp::status>(refused->first), 11};
      answer.body() = refused->second;
      if (!refused->second.empty()) answer.set(bhttp::field::content_type, "application/json");
      answer.keep_alive(false);
      answer.prepare_payload();
      co_await bhttp::async_write(stream, answer, asio::as_tuple(use_awaitable));
      beast::get_lowest_layer(stream).close();
      co_return;
    }

    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    ws->read_message_max(128u << 20);
    ws->control_callback([peer](websocket::frame_type kind, beast::string_view) {
      std::lock_guard lock(peer->mu);
      if (kind == websocket::frame_type::pong) ++peer->pongs;
      if (kind == websocket::frame_type::ping) ++peer->pings;
    });
    auto [aec] = co_await ws->async_accept(request, asio::as_tuple(use_awaitable));
    if (aec) co_return;

    // Outgoing actions run one after another on this thread.
    auto queue = std::make_shared<std::deque<Peer::Impl::Out>>();
    auto writing = std::make_shared<bool>(false);
    std::weak_ptr<websocket::stream<Stream>> weak_ws = ws;
    // On the server's thread: queue an action and start writing if idle.
    auto enqueue = [this, queue, writing, weak_ws](Peer::Impl::Out out) {
      queue->push_back(std::move(out));
      if (*writing) return;
      *writing = true;
      asio::co_spawn(ctx, drain(weak_ws, queue, writing), asio::detached);
    };
    peer->post = [this, enqueue](Peer::Impl::Out out) {
      asio::post(ctx, [enqueue, out = std::move(out)]() mutable { enqueue(std::move(out)); });
    };
    {
      std::lock_guard lock(mu);
      live.push_back(peer);
      fresh.emplace_back(peer);
    }
    cv.notify_all();

    asio::steady_timer delay(ctx);
    bool welcomed = false;
    for (;;) {
      // A slow reader reads the hello at once, then takes its time.
      if (welcomed && options.read_delay.count() > 0) {
        delay.expires_after(options.read_delay);
        co_await delay.async_wait(asio::as_tuple(use_awaitable));
      }
      beast::flat_buffer message;
      auto [ec, bytes] = co_await ws->async_read(message, asio::as_tuple(use_awaitable));
      if (ec == websocket::error::closed) {
        peer->push({PeerMessage::Kind::closed,
                    std::string(ws->reason().reason.data(), ws->reason().reason.size()),
                    static_cast<std::uint16_t>(ws->reason().code),
                    {}});
        break;
      }
      if (ec) break;
      PeerMessage m{ws->got_text() ? PeerMessage::Kind::text : PeerMessage::Kind::binary,
                    beast::buffers_to_string(message.data()),
                    0,
                    {}};
      if (!welcomed && m.kind == PeerMessage::Kind::text) {
        auto parsed = json::parse(m.data);
        std::optional<std::string> welcome;
        {
          std::lock_guard lock(mu);
          welcome = options.welcome;
        }
        if (parsed && parsed->is_object() && parsed->value("type", "") == "hello" && welcome) {
          welcomed = true;
          // Queued before the test hears of the hello, so it goes out before anything the test sends.
          enqueue({Peer::Impl::Out::Kind::text, *welcome});
        }
      }
      peer->push(std::move(m));
    }
    peer->end();
    beast::get_lowest_layer(*ws).close();
  }

  template <class Ws>
  awaitable<void> drain(std::weak_ptr<Ws> weak, std::shared_ptr<std::deque<Peer::Impl::Out>> queue,
                        std::shared_ptr<bool> writing) {
    while (!queue->empty()) {
      auto out = std::move(queue->front());
      queue->pop_front();
      auto ws = weak.lock();
      if (!ws) break;
      using K = Peer::Impl::Out::Kind;
      switch (out.kind) {
        case K::text:
          ws->text(true);
          co_await ws->async_write(asio::buffer(out.data), asio::as_tuple(use_awaitable));
          break;
        case K::binary:
          ws->binary(true);
          co_await ws->async_write(asio::buffer(out.data), asio::as_tuple(use_awaitable));
          break;
        case K::ping: co_await ws->async_ping({}, asio::as_tuple(use_awaitable)); break;
        case K::close: {
          websocket::close_reason reason(out.code == 0 ? websocket::close_code::none
                                                       : static_cast<websocket::close_code>(out.code));
          reason.reason = out.data;
          co_await ws->async_close(reason, asio::as_tuple(use_awaitable));
          break;
        }
        case K::drop: beast::get_lowest_layer(*ws).close(); break;
      }
    }
    *writing = false;
  }

  // Runs f on the server's thread and waits for it.
  template <class F>
  void on_thread(F f) {
    std::promise<void> done;
    asio::post(ctx, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

FakeTunnelServer::FakeTunnelServer(TunnelServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) impl_->make_authority();
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] {
    auto guard = asio::make_work_guard(impl->ctx);
    impl->ctx.run();
  });
}

FakeTunnelServer::~FakeTunnelServer() {
  impl_->ctx.stop();
  impl_->thread.join();
}

int FakeTunnelServer::port() const { return impl_->port; }

std::string FakeTunnelServer::origin() const {
  if (impl_->options.tls) return "https://" + impl_->options.cert_hosts.front() + ":" + std::to_string(impl_->port);
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::filesystem::path FakeTunnelServer::ca_file() const { return impl_->ca_path; }

void FakeTunnelServer::refuse(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->refusal = std::pair{status, std::move(body)};
}

void FakeTunnelServer::accept_upgrades() {
  std::lock_guard lock(impl_->mu);
  impl_->refusal.reset();
}

void FakeTunnelServer::set_welcome(std::optional<std::string> welcome) {
  std::lock_guard lock(impl_->mu);
  impl_->options.welcome = std::move(welcome);
}

std::optional<Peer> FakeTunnelServer::next_peer(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, wait, [&] { return !impl_->fresh.empty(); });
  if (impl_->fresh.empty()) return std::nullopt;
  Peer p = std::move(impl_->fresh.front());
  impl_->fresh.pop_front();
  return p;
}

int FakeTunnelServer::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

int FakeTunnelServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void FakeTunnelServer::stop() {
  impl_->on_thread([impl = impl_.get()] {
    if (impl->acceptor) impl->acceptor->close();
    impl->acceptor.reset();
    std::vector<std::shared_ptr<Peer::Impl>> peers;
    {
      std::lock_guard lock(impl->mu);
      for (auto& w : impl->live) {
        if (auto p = w.lock()) peers.push_back(p);
      }
      impl->live.clear();
      impl->fresh.clear();
    }
    for (auto& p : peers) p->post({Peer::Impl::Out::Kind::drop, {}});
  });
}

void FakeTunnelServer::start() {
  impl_->on_thread([impl = impl_.get()] { impl->listen(); });
}

}  // namespace tolvara::test
