// A fake local model server on 127.0.0.1 with a free port, for the tunnel's tests and
// benchmark. HTTP/1.1 with keep-alive; every request is recorded. Routes by path:
//
//   GET  /v1/models             the model list set with set_models (default 200, two ids)
//   POST /v1/chat/completions   an event stream: "x-events" events (default 3) of
//                               "x-event-bytes" bytes (default 16) every "x-gap-ms" ms (default 0),
//                               each "data: {us since 1970}:{index}:{padding}\n\n", chunked
//   POST /v1/echo               200 with the request's body
//   GET  /v1/bytes?n=N          200 with N bytes, Content-Length, written in 1 MiB writes
//   GET  /v1/gzip               200 with Content-Encoding: gzip
//   GET  /v1/repeated-headers   200 with X-Tag given three times, another header in between
//   GET  /v1/redirect           302 to the address set with set_redirect
//   GET  /v1/status/N           status N with a short body
//   GET  /v1/stall-head         reads the request and never answers
//   GET  /v1/stall-body         sends a chunked head and one chunk, then nothing
//   GET  /v1/close              closes the connection without an answer
//   anything else               404
//
// Connections that a route leaves open end when the server goes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvara::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // first, any case
  std::size_t count(const std::string& name) const;
};

class FakeLocalServer {
 public:
  FakeLocalServer();
  ~FakeLocalServer();
  FakeLocalServer(const FakeLocalServer&) = delete;
  FakeLocalServer& operator=(const FakeLocalServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:{port}"

  void set_models(int status, std::string body);
  void set_redirect(std::string location);

  std::vector<RecordedRequest> requests() const;
  int accepted() const;  // connections accepted so far
  int open_connections() const;
  // Connections that ended while a stalled answer was held open (the client went away).
  int stalls_ended() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvara::test
