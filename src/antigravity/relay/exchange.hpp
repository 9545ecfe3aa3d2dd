// One request to the relay and its answer, the same for HTTP/1.1 and HTTP/2. Bodies are
// streams both ways: a request body is read as it arrives and an answer's body is sent as
// its source yields it, so neither is ever held whole unless a road chooses to collect it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace tolvara::antigravity {

// One step of a body stream.
struct BodyPiece {
  enum class Kind { data, end, failed };
  Kind kind = Kind::end;
  std::string bytes;  // data only

  static BodyPiece data(std::string bytes) { return {Kind::data, std::move(bytes)}; }
  static BodyPiece end() { return {Kind::end, {}}; }
  static BodyPiece failed() { return {Kind::failed, {}}; }
};

// A request body as the client sends it. `read` waits for the next piece; after `end` or
// `failed` it keeps answering the same. The connection ending fails it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Task<BodyPiece> read() = 0;
};

// An answer body. The server asks for the next piece only once the one before has been
// taken by the connection, so a slow client slows the source down.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<BodyPiece> next() = 0;
};

struct RelayRequest {
  std::string method;
  // HTTP/2: "https://{authority}{path}"; HTTP/1.1: the request target as the client wrote it.
  std::string uri;
  std::vector<http::Header> headers;  // in their order, repeated names kept
  std::unique_ptr<BodyReader> body;
};

struct RelayResponse {
  int status = 200;
  std::vector<http::Header> headers;
  std::string body;                    // the whole body when there is no stream
  std::unique_ptr<BodySource> stream;  // else the body, piece by piece
};

using RequestHandler = std::function<Task<RelayResponse>(RelayRequest)>;

// The path of a request URI without its query: "/" when it has none. Works for the
// absolute form of HTTP/2 and the origin form of HTTP/1.1.
std::string_view uri_path(std::string_view uri);

// "Sun, 06 Nov 1994 08:49:37 GMT" for now.
std::string http_date();

// Header names compare without regard to ASCII case.
bool same_header_name(std::string_view a, std::string_view b);
// Whether the answer already has a header of that name.
bool has_header(const std::vector<http::Header>& headers, std::string_view name);
// The first Content-Length header's value; nothing when there is none or it is not a number.
std::optional<std::uint64_t> content_length_of(const std::vector<http::Header>& headers);
// Headers about the connection rather than the answer; the server frames answers itself
// and HTTP/2 carries none of them.
bool connection_header(std::string_view name);

}  // namespace tolvara::antigravity
