// A stand-in for Google's Cloud Code hosts: TLS with a test authority's certificate in
// front of a scriptable FakeService, on a chosen address and port (a free port of 127.0.0.1
// by default). Each TLS connection is carried to the service over a plain connection of its
// own, so routes, recorded requests and answers are the FakeService's.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"

namespace tolvara::test {

class FakeGoogle {
 public:
  // The certificate chain and key in PEM files.
  FakeGoogle(const std::filesystem::path& chain_pem, const std::filesystem::path& key_pem,
             const std::string& address = "127.0.0.1", int port = 0);
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  FakeService& service() { return service_; }
  int port() const { return port_; }
  // TLS connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void carry(int client_fd);

  FakeService service_;
  void* tls_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread accept_thread_;
};

}  // namespace tolvara::test
