#include "support/fake_google.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvara::test {

FakeGoogle::FakeGoogle(const std::filesystem::path& chain_pem, const std::filesystem::path& key_pem,
                       const std::string& address, int port) {
  SSL_CTX* ctx = ::SSL_CTX_new(TLS_server_method());
  if (!ctx || ::SSL_CTX_use_certificate_chain_file(ctx, chain_pem.c_str()) != 1 ||
      ::SSL_CTX_use_PrivateKey_file(ctx, key_pem.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) ::SSL_CTX_free(ctx);
    throw std::runtime_error("fake Google: cannot load its certificate");
  }
  tls_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    ::SSL_CTX_free(ctx);
    throw std::runtime_error("fake Google: cannot listen on " + address);
  }
  socklen_t len = sizeof at;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &len);
  port_ = ntohs(at.sin_port);
  accept_thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { carry(fd); });
    }
  });
}

FakeGoogle::~FakeGoogle() {
  stop_ = true;
  accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  ::SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void FakeGoogle::carry(int client_fd) {
  SSL* ssl = ::SSL_new(static_cast<SSL_CTX*>(tls_));
  ::SSL_set_fd(ssl, client_fd);
  int backend = -1;
  if (::SSL_accept(ssl) == 1) {
    backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(service_.origin().substr(service_.origin().rfind(':') + 1))));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(backend, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      char buf[16384];
      bool open = true;
      while (open && !stop_) {
        pollfd p[2] = {{client_fd, POLLIN, 0}, {backend, POLLIN, 0}};
        if (::SSL_pending(ssl) == 0 && ::poll(p, 2, 50) <= 0) continue;
        if (::SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          int n = ::SSL_read(ssl, buf, sizeof buf);
          if (n <= 0 || ::send(backend, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
        if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = ::recv(backend, buf, sizeof buf, 0);
          if (n <= 0 || ::SSL_write(ssl, buf, static_cast<int>(n)) != n) open = false;
        }
      }
    }
  }
  if (backend >= 0) ::close(backend);
  ::SSL_free(ssl);
  ::shutdown(client_fd, SHUT_RDWR);
}

}  // namespace tolvara::test
