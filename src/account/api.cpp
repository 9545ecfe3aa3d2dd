#include "account/api.hpp"

#include <algorithm>

#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "kernel/app_state.hpp"

namespace tolvara::account {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

// Line and column just after the last character of the body that is not white space,
// counted the way the JSON reader counts them.
std::string end_position(std::string_view body) {
  auto last = body.find_last_not_of(" \t\r\n");
  std::size_t end = last == std::string_view::npos ? 0 : last + 1;
  std::string_view read = body.substr(0, end);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  auto newline = read.rfind('\n');
  std::size_t column = newline == std::string_view::npos ? read.size() : read.size() - newline - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

kernel::ApiError unexpected(std::string_view description) {
  return kernel::other_error("unexpected answer: " + std::string(description));
}

// The service's error code and message, when the body decodes as an error envelope.
struct ErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

std::optional<ErrorBody> decode_error_envelope(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json* error = json::find_member(*parsed, "error");
  if (!error) return ErrorBody{};
  if (!error->is_object()) return std::nullopt;
  auto code = optional_string_member(*error, "code");
  auto message = optional_string_member(*error, "message");
  if (!code || !message) return std::nullopt;
  return ErrorBody{std::move(*code), std::move(*message)};
}

kernel::ApiError error_of(const http::Response& answer) {
  auto body = decode_error_envelope(answer.body);
  std::optional<std::string> code = body ? body->code : std::nullopt;
  std::string message = body && body->message ? *body->message : std::string(reason_phrase(answer.status));
  return kernel::ApiError::http(static_cast<std::uint16_t>(answer.status), std::move(code), std::move(message));
}

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point until) {
  return std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
}

kernel::ApiError timed_out() { return kernel::ApiError::network("operation timed out"); }

}  // namespace

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "error";
  }
}

Decoded<void> expect_object(const json::Json& value) {
  if (value.is_object()) return {};
  return std::unexpected(json::type_error(value, "an object"));
}

Decoded<std::string> string_member(const json::Json& object, std::string_view name) {
  const json::Json* v = json::find_member(object, name);
  if (!v) return std::unexpected("missing field `" + std::string(name) + "`");
  if (auto text = json::text_member(object, name)) return std::move(*text);
  return std::unexpected("field `" + std::string(name) + "`: " + json::type_error(*v, "a string"));
}

Decoded<std::optional<std::uint64_t>> optional_u64_member(const json::Json& object, std::string_view name) {
  const json::Json* v = json::find_member(object, name);
  if (!v) return std::optional<std::uint64_t>();
  if (auto n = json::as_u64(*v)) return std::optional<std::uint64_t>(*n);
  std::string problem = v->is_number_integer() ? "invalid value: negative integer, expected an unsigned integer"
                                               : json::type_error(*v, "an unsigned integer");
  return std::unexpected("field `" + std::string(name) + "`: " + problem);
}

Decoded<std::optional<std::string>> optional_string_member(const json::Json& object, std::string_view name) {
  const json::Json* v = json::find_member(object, name);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) {
    return std::unexpected("field `" + std::string(name) + "`: " + json::type_error(*v, "a string"));
  }
  return std::optional<std::string>(v->get<std::string>());
}

Decoded<std::optional<std::int64_t>> optional_i64_member(const json::Json& object, std::string_view name) {
  const json::Json* v = json::find_member(object, name);
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  if (auto n = json::as_i64(*v)) return std::optional<std::int64_t>(*n);
  std::string problem =
      v->is_number_integer() ? "invalid value: integer out of range, expected i64" : json::type_error(*v, "i64");
  return std::unexpected("field `" + std::string(name) + "`: " + problem);
}

namespace detail {
kernel::ApiError unexpected_shape(const http::Response& answer, std::string_view description) {
  return unexpected(std::string(description) + end_position(answer.body));
}
}  // namespace detail

kernel::ApiResult<json::Json> read_answer(const http::Response& answer) {
  if (!is_success(answer.status)) return std::unexpected(error_of(answer));
  auto body = json::parse(answer.body);
  if (!body) return std::unexpected(unexpected(body.error().message));
  if (auto object = expect_object(*body); !object)
    return std::unexpected(detail::unexpected_shape(answer, object.error()));
  auto data = body->find("data");
  if (data == body->end()) return std::unexpected(detail::unexpected_shape(answer, "missing field `data`"));
  return std::move(*data);
}

Task<kernel::ApiResult<http::Response>> api_send(kernel::AppState& state, std::string method, std::string path,
                                                 std::optional<json::Json> body, Until until) {
  std::optional<std::string> payload;
  if (body) payload = json::compact(*body);
  for (int attempts = 0;; ++attempts) {
    if (attempts == 2) {
      co_await end_refused_session(state);
      co_return std::unexpected(kernel::ApiError::signed_out());
    }
    if (until && time_left(*until) <= std::chrono::milliseconds(0)) co_return std::unexpected(timed_out());
    auto token = co_await fresh_access_token(state);
    if (!token) co_return std::unexpected(std::move(token.error()));

    http::Request request;
    if (until) {
      const auto left = time_left(*until);
      if (left <= std::chrono::milliseconds(0)) co_return std::unexpected(timed_out());
      const auto own = state.http_client->options().timeout;
      request.timeout = own > std::chrono::milliseconds(0) ? std::min(left, own) : left;
    }
    request.method = method;
    request.url = api_url(path);
    request.headers.push_back({"Authorization", "Bearer " + *token});
    if (payload) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = payload;
    }
    auto answer = co_await state.http_client->send(std::move(request));
    if (!answer) co_return std::unexpected(kernel::network_error(answer.error()));
    if (answer->status == 401) {
      // The token was refused: the next attempt refreshes it first.
      if (attempts == 0) co_await forget_access_token(state);
      continue;
    }
    co_return std::move(*answer);
  }
}

Task<kernel::ApiResult<json::Json>> api_request(kernel::AppState& state, std::string method, std::string path,
                                                std::optional<json::Json> body, Until until) {
  auto answer = co_await api_send(state, std::move(method), std::move(path), std::move(body), until);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_answer(*answer);
}

namespace {
kernel::ApiResult<json::Json> whole_body(const http::Response& answer, bool empty_is_null) {
  if (!is_success(answer.status)) return std::unexpected(error_of(answer));
  if (empty_is_null && answer.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::Json(nullptr);
  auto whole = json::parse(answer.body);
  if (!whole) return std::unexpected(kernel::ApiError::network("error decoding response body"));
  return std::move(*whole);
}
}  // namespace

Task<kernel::ApiResult<json::Json>> api_request_raw(kernel::AppState& state, std::string method, std::string path,
                                                    std::optional<json::Json> body) {
  auto answer = co_await api_send(state, std::move(method), std::move(path), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return whole_body(*answer, false);
}

Task<kernel::ApiResult<json::Json>> api_request_raw_or_empty(kernel::AppState& state, std::string method,
                                                             std::string path, std::optional<json::Json> body) {
  auto answer = co_await api_send(state, std::move(method), std::move(path), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return whole_body(*answer, true);
}

}  // namespace tolvara::account
