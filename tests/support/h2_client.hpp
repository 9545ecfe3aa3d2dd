// A small HTTP/2 client on one TLS connection for the relay's flow-control tests: it can
// stop taking an answer (its window then stays shut) and reports how much of an upload
// the server let it send. Blocking; one request at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvara::test {

class H2Client {
 public:
  struct Options {
    std::uint16_t port = 0;
    std::string host;  // the name asked for in TLS and in :authority
    std::filesystem::path ca_file;
    // When false the client never tells the server it took data: its windows stay as
    // they are and the server can send only that much.
    bool take_data = true;
  };

  explicit H2Client(Options options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return connected_; }

  // Starts a request; `upload_bytes` bytes of body when set, declared in a content-length
  // header when `declare_length` is set too.
  void start(const std::string& method, const std::string& path, std::optional<std::uint64_t> upload_bytes = {},
             bool declare_length = false);

  // Exchanges frames until the request is answered whole or nothing moves for `quiet_ms`.
  // True when it was answered.
  bool run(int quiet_ms);

  std::uint64_t uploaded() const { return uploaded_; }  // body bytes the server let us send
  std::uint64_t received() const { return received_; }  // answer body bytes
  int status() const { return status_; }
  const std::string& body() const { return body_; }  // up to the first MiB

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Options options_;
  bool connected_ = false;
  std::optional<std::uint64_t> upload_left_;
  std::uint64_t uploaded_ = 0;
  std::uint64_t received_ = 0;
  int status_ = 0;
  bool done_ = false;
  std::string body_;

  friend struct H2ClientCallbacks;
};

}  // namespace tolvara::test
