// The client of the service's HTTP API. Every authorised request of the program goes
// through `api_send`: a fresh access token as the bearer, and one retry after a 401.
// Answers come in the envelope {"data": ...}; failures in {"error": {"code", "message"}}.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/api_error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::kernel {
struct AppState;
}

namespace tolvara::account {

// The standard reason phrase of an HTTP status ("Not Found"), or "error" when the status
// has none.
std::string_view reason_phrase(int status);

// What a decoder of an answer's "data" gives: the value, or a description of what is
// wrong that names the member and the expected type, never the value.
template <class T>
using Decoded = std::expected<T, std::string>;

// Helpers for decoders. Missing and mistyped members are described, not quoted.
Decoded<void> expect_object(const json::Json& value);
Decoded<std::string> string_member(const json::Json& object, std::string_view name);
// An unsigned integer member that may be absent; absent gives nothing.
Decoded<std::optional<std::uint64_t>> optional_u64_member(const json::Json& object, std::string_view name);
// Members that may be absent or null; either gives nothing.
Decoded<std::optional<std::string>> optional_string_member(const json::Json& object, std::string_view name);
Decoded<std::optional<std::int64_t>> optional_i64_member(const json::Json& object, std::string_view name);

// Reads one answer of the service: for a 2xx status the "data" member of the envelope,
// otherwise the "http" error with the service's code and message (or the reason phrase).
// A 2xx body that is not such an envelope is "unexpected answer: {}" with the JSON
// reader's description and position.
kernel::ApiResult<json::Json> read_answer(const http::Response& answer);

namespace detail {
// "unexpected answer: {description} at line L column C", the position being where the
// body ends: shape errors are found after the whole body has been read.
kernel::ApiError unexpected_shape(const http::Response& answer, std::string_view description);
}  // namespace detail

// The same, with "data" decoded as the caller's type by decode(const json::Json&) ->
// Decoded<T>.
template <class T, class Decode>
kernel::ApiResult<T> read_answer(const http::Response& answer, Decode&& decode) {
  auto data = read_answer(answer);
  if (!data) return std::unexpected(std::move(data.error()));
  Decoded<T> value = std::forward<Decode>(decode)(*data);
  if (!value) return std::unexpected(detail::unexpected_shape(answer, value.error()));
  return std::move(*value);
}

// The time by which a call must have its answer; unset: the client's own limit.
using Until = std::optional<std::chrono::steady_clock::time_point>;

// The authorised send: method ("GET", "POST", ...), a path beginning "/api/v1/", and an
// optional JSON body. It never returns an answer with status 401. With `until`, the request
// is given only the time left until then (and is not sent once it has passed); a token
// refresh it needs first keeps its own limits, as its answer must be stored.
Task<kernel::ApiResult<http::Response>> api_send(kernel::AppState& state, std::string method, std::string path,
                                                 std::optional<json::Json> body = std::nullopt, Until until = {});

// api_send, then read_answer: the envelope's "data".
Task<kernel::ApiResult<json::Json>> api_request(kernel::AppState& state, std::string method, std::string path,
                                                std::optional<json::Json> body = std::nullopt, Until until = {});

// api_send; a successful answer's whole body as one JSON value, without an envelope.
Task<kernel::ApiResult<json::Json>> api_request_raw(kernel::AppState& state, std::string method, std::string path,
                                                    std::optional<json::Json> body = std::nullopt);

// api_request_raw for a call whose answer the caller does not use (revoke, mark read): a
// successful answer with an empty body (such as 204) is success too, and gives null.
Task<kernel::ApiResult<json::Json>> api_request_raw_or_empty(kernel::AppState& state, std::string method,
                                                             std::string path,
                                                             std::optional<json::Json> body = std::nullopt);

}  // namespace tolvara::account
