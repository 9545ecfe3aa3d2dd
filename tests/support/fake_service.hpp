// A scriptable stand-in for the service's HTTP API on 127.0.0.1 with a free port. Routes
// are scripted per method and path; every request is recorded (method, path, query,
// headers, body). Answers can be plain, delayed, chunked, an event stream, or a closed
// connection without an answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "support/loopback_server.hpp"

namespace tolvara::test {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; a null value when it is not JSON.
  json::Json json_body() const;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is sent
  // When not empty, the body is sent chunked, one chunk each, chunk_gap apart.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_gap{0};
  bool drop = false;       // close the connection without answering (once the request is read)
  bool keep_alive = false;  // leave the connection open for the next request
  bool break_off = false;  // after the chunks, close the connection without the last chunk
  // Called before each chunk after the first with its index (on the connection's thread),
  // so a test can hold the rest of the answer back until it has seen the beginning.
  std::function<void(std::size_t)> before_chunk;

  // {"data": data}
  static Answer data(const json::Json& data, int status = 200);
  // {"error": {"code": code, "message": message}}, each member only when given.
  static Answer error(int status, std::optional<std::string> code, std::optional<std::string> message);
  static Answer json(int status, const json::Json& body);
  static Answer text(int status, std::string body, std::string content_type = "text/plain");
  static Answer chunked(int status, std::vector<std::string> chunks, std::string content_type);
  // A text/event-stream answer; each event is one chunk (see sse_event).
  static Answer event_stream(std::vector<std::string> events);
  static Answer dropped();

  Answer& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
};

// One server-sent event: "event: {event}\n" when given, then "data: {line}\n" per line of
// data, then a blank line.
std::string sse_event(std::string_view data, std::string_view event = {});

class FakeService {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:{port}"
  std::string origin() const;

  // Every request to the route gets this answer. The path "*" stands for every path of the
  // method that has no route of its own.
  void on(std::string method, std::string path, Answer answer);
  // Each request takes the next answer; the last one repeats.
  void on_sequence(std::string method, std::string path, std::vector<Answer> answers);
  // The handler decides (it runs on the connection's thread).
  void on_request(std::string method, std::string path, Handler handler);
  // Forgets the routes and the recorded requests. Unknown routes answer 404.
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;

 private:
  void serve(Conn& conn);
  Answer answer_for(const RecordedRequest& request);
  bool wait(std::chrono::milliseconds how_long);  // false when the service stops meanwhile

  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  LoopbackServer server_;  // declared last: its threads stop before the rest goes away
};

// The process's one fake service. On first use it points the API origin at itself
// (set_api_origin_for_tests, in every build), so it must come before anything reads the
// origin. Callers reset() it per test.
FakeService& shared_fake_service();

}  // namespace tolvara::test
