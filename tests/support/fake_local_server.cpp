#include "support/fake_local_server.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tolvara::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::size_t number_or(const std::optional<std::string>& text, std::size_t fallback) {
  if (!text) return fallback;
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  return ec == std::errc() ? n : fallback;
}

std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequal(h.first, name) ? 1 : 0;
  return n;
}

struct FakeLocalServer::Impl {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  int models_status = 200;
  std::string models_body = R"({"object":"list","data":[{"id":"m-b"},{"id":"m-a"}]})";
  std::string redirect = "http://127.0.0.1:9/v1/models";
  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  std::atomic<int> stalls_ended{0};

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      ++accepted;
      asio::co_spawn(ctx, serve(std::move(socket)), asio::detached);
    }
  }

  // Waits until the client goes away.
  awaitable<void> hold(tcp::socket& socket) {
    char byte;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
      if (ec) break;
    }
    ++stalls_ended;
  }

  awaitable<void> serve(tcp::socket socket) {
    ++open;
    std::string buffer;
    try {
      for (;;) {
        auto [ec, end] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                         asio::as_tuple(use_awaitable));
        if (ec) break;
        RecordedRequest r;
        std::string_view head(buffer.data(), end);
        auto line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 + 1);
        r.method = std::string(line.substr(0, sp1));
        r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        std::size_t at = line_end + 2;
        while (at < head.size()) {
          auto next = head.find("\r\n", at);
          std::string_view h = head.substr(at, next - at);
          at = next + 2;
          if (h.empty()) break;
          auto colon = h.find(':');
          std::string_view value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
        }
        buffer.erase(0, end);
        std::size_t length = number_or(r.header("content-length"), 0);
        if (buffer.size() < length) {
          std::size_t have = buffer.size();
          buffer.resize(length);
          auto [rec, n] = co_await asio::async_read(socket, asio::buffer(buffer.data() + have, length - have),
                                                    asio::as_tuple(use_awaitable));
          if (rec) break;
        }
        r.body = buffer.substr(0, length);
        buffer.erase(0, length);
        {
          std::lock_guard lock(mu);
          requests.push_back(r);
        }
        if (!co_await route(socket, r)) break;
      }
    } catch (const std::exception&) {
    }
    --open;
  }

  // Answers one request; false when the connection is to end.
  awaitable<bool> route(tcp::socket& socket, const RecordedRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    auto write = [&](std::string bytes) -> awaitable<bool> {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(use_awaitable));
      co_return !ec;
    };
    if (path == "/v1/models") {
      std::string body;
      int status;
      {
        std::lock_guard lock(mu);
        body = models_body;
        status = models_status;
      }
      co_return co_await write(answer(status, body, "Content-Type: application/json\r\n"));
    }
    if (path == "/v1/chat/completions") {
      std::size_t events = number_or(r.header("x-events"), 3);
      std::size_t bytes = number_or(r.header("x-event-bytes"), 16);
      auto gap = std::chrono::milliseconds(number_or(r.header("x-gap-ms"), 0));
      if (!co_await write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nServer: fake\r\n"
                          "X-Powered-By: test\r\nTransfer-Encoding: chunked\r\n\r\n")) {
        co_return false;
      }
      asio::steady_timer timer(ctx);
      for (std::size_t i = 0; i < events; ++i) {
        if (gap.count() > 0) {
          timer.expires_after(gap);
          co_await timer.async_wait(use_awaitable);
        }
        auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::string event = "data: " + std::to_string(us) + ":" + std::to_string(i) + ":";
        if (event.size() + 2 < bytes) event.append(bytes - event.size() - 2, 'x');
        event += "\n\n";
        if (!co_await write(chunk(event))) co_return false;
      }
      co_return co_await write("0\r\n\r\n");
    }
    if (path == "/v1/echo") co_return co_await write(answer(200, r.body));
    if (path == "/v1/bytes") {
      std::size_t n = number_or(std::string(r.target.substr(r.target.find("n=") + 2)), 0);
      if (!co_await write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) co_return false;
      static const std::string block(1 << 20, 'b');
      while (n > 0) {
        std::size_t k = std::min(n, block.size());
        auto [ec, w] = co_await asio::async_write(socket, asio::buffer(block.data(), k), asio::as_tuple(use_awaitable));
        if (ec) co_return false;
        n -= k;
      }
      co_return true;
    }
    if (path == "/v1/repeated-headers") {
      co_return co_await write(answer(200, "ok", "X-Tag: a\r\nX-Other: 1\r\nx-tag: b\r\nX-Tag: c\r\n"));
    }
    if (path == "/v1/gzip") co_return co_await write(answer(200, "\x1f\x8b", "Content-Encoding: gzip\r\n"));
    if (path == "/v1/redirect") {
      std::string location;
      {
        std::lock_guard lock(mu);
        location = redirect;
      }
      co_return co_await write(answer(302, "moved", "Location: " + location + "\r\n"));
    }
    if (path.starts_with("/v1/status/")) {
      int status = static_cast<int>(number_or(path.substr(11), 500));
      co_return co_await write(answer(status, "{\"error\":\"status " + std::to_string(status) + "\"}"));
    }
    if (path == "/v1/stall-head") {
      co_await hold(socket);
      co_return false;
    }
    if (path == "/v1/stall-body") {
      if (!co_await write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("first"))) co_return false;
      co_await hold(socket);
      co_return false;
    }
    if (path == "/v1/close") co_return false;
    co_return co_await write(answer(404, "not found"));
  }
};

FakeLocalServer::FakeLocalServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(128);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

FakeLocalServer::~FakeLocalServer() {
  impl_->ctx.stop();
  impl_->thread.join();
}

int FakeLocalServer::port() const { return impl_->port; }
std::string FakeLocalServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeLocalServer::set_models(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->models_status = status;
  impl_->models_body = std::move(body);
}

void FakeLocalServer::set_redirect(std::string location) {
  std::lock_guard lock(impl_->mu);
  impl_->redirect = std::move(location);
}

std::vector<RecordedRequest> FakeLocalServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeLocalServer::accepted() const { return impl_->accepted; }
int FakeLocalServer::open_connections() const { return impl_->open; }
int FakeLocalServer::stalls_ended() const { return impl_->stalls_ended; }

}  // namespace tolvara::test
