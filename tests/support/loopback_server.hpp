// A scriptable TCP server on 127.0.0.1 with a free port, for tests that need a peer that
// misbehaves on purpose (trickles, stalls, closes, answers a proxy handshake). Each
// connection runs the handler on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvara::test {

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // Reads one HTTP request head (up to the blank line) and its Content-Length body.
  std::optional<std::string> read_request();
  // Reads whatever arrives next, up to n bytes; empty at end of stream.
  std::string read_some(std::size_t n = 65536);
  bool write(std::string_view bytes);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string pending_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Conn&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Every request head the handlers read, in arrival order.
  std::vector<std::string> requests() const;
  void record(std::string request);

 private:
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> requests_;
};

// "HTTP/1.1 {status} X\r\nContent-Length: n\r\n{extra}\r\n{body}"
std::string http_answer(int status, const std::string& body, const std::string& extra_headers = "");

}  // namespace tolvara::test
