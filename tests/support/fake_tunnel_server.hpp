// A scriptable stand-in for the service's tunnel endpoint on 127.0.0.1 with a free port,
// over plain WebSocket or over TLS with a test authority made for it. It records each
// upgrade request, answers the hello with a welcome (or not), refuses upgrades when told,
// and hands every accepted connection to the test as a Peer that can send text messages,
// frames and closes, and read what the program sent. It can read slowly, and it can be
// stopped and started again on the same port.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supplier_tunnel/protocol.hpp"
#include "support/eventually.hpp"

namespace tolvara::test {

using namespace std::chrono_literals;

// What the program sent on one connection.
struct PeerMessage {
  enum class Kind { text, binary, closed };
  Kind kind = Kind::text;
  std::string data;                          // text, frame bytes, or the close reason
  std::uint16_t code = 0;                    // the close code (0: none)
  std::chrono::system_clock::time_point at;  // when it was read
};

class Peer {
 public:
  struct Impl;
  explicit Peer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The upgrade request's head: request line and headers as received.
  std::string request_head() const;
  std::optional<std::string> header(const std::string& name) const;

  // The next message, or nothing when none came within the time (or the connection ended).
  std::optional<PeerMessage> next(std::chrono::milliseconds wait = kWaitLimit);
  // The next binary frame, decoded; text messages on the way are skipped.
  std::optional<supplier_tunnel::TunnelFrame> next_frame(std::chrono::milliseconds wait = kWaitLimit);
  // The next text message; frames on the way are skipped.
  std::optional<std::string> next_text(std::chrono::milliseconds wait = kWaitLimit);

  void send_text(std::string text);
  void send_frame(const supplier_tunnel::TunnelFrame& frame);
  void send_bytes(std::string bytes);  // one binary message as given
  void send_ping();
  // A close message (code 0: without a status code).
  void close(std::uint16_t code, std::string reason = "");
  // Ends the TCP connection without a close message.
  void drop();
  bool ended() const;
  int pongs() const;  // pongs received
  int pings() const;  // pings received (answered by the server)

 private:
  std::shared_ptr<Impl> impl_;
};

struct TunnelServerOptions {
  bool tls = false;
  // The names the TLS server's certificate carries; the first one is the origin's host.
  std::vector<std::string> cert_hosts = {"localhost", "127.0.0.1"};
  // Sent after the hello; nothing: no welcome at all.
  std::optional<std::string> welcome =
      std::string(R"({"type":"welcome","source_id":"src-1","source_name":"Desk","protocol":"openai_chat"})");
  // After the welcome, each read waits this long first (a slow reader; pings go unanswered).
  std::chrono::milliseconds read_delay{0};
};

class FakeTunnelServer {
 public:
  explicit FakeTunnelServer(TunnelServerOptions options = {});
  ~FakeTunnelServer();
  FakeTunnelServer(const FakeTunnelServer&) = delete;
  FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}" or "https://{first certificate host}:{port}".
  std::string origin() const;
  // The test authority's certificate (PEM file), for TLS servers.
  std::filesystem::path ca_file() const;

  // Upgrades from now on are answered with this status and body instead of 101.
  void refuse(int status, std::string body = "");
  void accept_upgrades();
  void set_welcome(std::optional<std::string> welcome);

  // The next connection that completed the upgrade.
  std::optional<Peer> next_peer(std::chrono::milliseconds wait = kWaitLimit);
  int upgrades() const;     // upgrade requests received
  int connections() const;  // TCP connections accepted

  // Stops listening and ends every connection; start listens again on the same port.
  void stop();
  void start();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvara::test
