#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tolvara::test {

std::optional<std::string> Conn::read_request() {
  for (;;) {
    auto end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      std::size_t length = 0;
      for (std::string key : {"Content-Length:", "content-length:"}) {
        if (auto at = head.find(key); at != std::string::npos)
          length = std::strtoul(head.c_str() + at + key.size(), nullptr, 10);
      }
      while (pending_.size() < end + 4 + length) {
        std::string more = read_some();
        if (more.empty()) return std::nullopt;
      }
      std::string request = pending_.substr(0, end + 4 + length);
      pending_.erase(0, end + 4 + length);
      return request;
    }
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Conn::read_some(std::size_t n) {
  std::string buf(n, '\0');
  ssize_t got = ::recv(fd_, buf.data(), n, 0);
  if (got <= 0) return {};
  buf.resize(static_cast<std::size_t>(got));
  pending_ += buf;
  return buf;
}

bool Conn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Conn::close() { ::shutdown(fd_, SHUT_RDWR); }

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard l(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        Conn c(fd);
        handler_(c);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  accept_thread_.join();
  {
    std::lock_guard l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void LoopbackServer::record(std::string request) {
  std::lock_guard l(mu_);
  requests_.push_back(std::move(request));
}

std::string http_answer(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace tolvara::test
