// The one outbound HTTP client (libcurl). Every request of the program to the service, to
// scripts' hosts and to local servers goes through it.
//
// Rules it keeps for every caller: no redirect is followed (a 3xx comes back as an
// answer); plain http only to a literal loopback address unless the client allows it;
// answers are capped in size; error texts never carry the request's address; a request
// other than GET, HEAD or OPTIONS is sent once at most, on a connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"

namespace tolvara::http {

using namespace std::chrono_literals;

struct Header {
  std::string name;
  std::string value;
};

// Proxies as the environment sets them (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, in
// upper or lower case), read once when a client is made.
struct ProxySettings {
  std::optional<std::string> http;      // for http:// addresses
  std::optional<std::string> https;     // for https:// addresses
  std::optional<std::string> no_proxy;  // curl's NO_PROXY list

  static ProxySettings from_environment();
  static ProxySettings none() { return {}; }
};

// Every member has an initializer, so that a request names only what it sets
// ({.method = "POST", .url = ...}).
struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::optional<std::string> body{};

  // Overrides of the client's settings for this request.
  std::optional<std::chrono::milliseconds> timeout{};          // whole request
  std::optional<std::chrono::milliseconds> connect_timeout{};  // establishing the connection
  std::optional<std::chrono::milliseconds> stall_timeout{};    // no byte received for this long
  std::optional<std::size_t> max_body{};
  std::optional<std::string> ca_file{};  // trust only this CA file, on a connection of its own
  std::vector<std::string> resolve{};    // pinned addresses, "host:port:address"

  // Streaming: when set, each piece of the body is handed here (on the client's own
  // thread) instead of being collected; returning false stops the transfer.
  std::function<bool(std::string_view)> on_body{};
  // Streaming: called once, before the first piece reaches on_body, with the answer's
  // status and headers.
  std::function<void(int status, const std::vector<Header>& headers)> on_head{};
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind { connect, connect_timeout, timeout, tls, proxy, too_large, refused, body, cancelled, other };

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;  // never holds the request's address
};

using Result = std::expected<Response, Error>;

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout = 15s;
  std::chrono::milliseconds timeout = 60s;
  std::size_t max_body = 32u << 20;
  bool decompress = true;  // ask for and decode gzip
  ProxySettings proxy = ProxySettings::from_environment();
  bool plain_http_anywhere = false;  // false: plain http only to a literal loopback address
};

class Client {
 public:
  explicit Client(ClientOptions options);
  const ClientOptions& options() const { return opt_; }

  // Asynchronous: the caller resumes on its own executor. Cancelling the awaiting
  // operation stops the transfer.
  Task<Result> send(Request request) const;
  // Blocking, on the calling thread (blocking pool, headless modes, tests).
  Result send_blocking(Request request) const;

 private:
  ClientOptions opt_;
};

// The user agent of every request of this build: "TOLVARA Connect/1.3.9 (linux-x64)".
std::string user_agent();
inline constexpr std::string_view kVersion = TVA_VERSION;
inline constexpr std::string_view kPlatform = "linux-x64";

// True for 127.0.0.0/8 and ::1 written as literal addresses.
bool is_loopback_literal(std::string_view host);

namespace detail {
struct Transfer;
void start(std::shared_ptr<Transfer> t);
std::shared_ptr<Transfer> make_transfer(const ClientOptions& opt, Request req, std::function<void(Result)> done);
void cancel(const std::shared_ptr<Transfer>& t);
}  // namespace detail

}  // namespace tolvara::http
