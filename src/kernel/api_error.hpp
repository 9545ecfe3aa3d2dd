// The one error of every service call and of most commands, and the object in which the
// page receives it: {kind, status, code, message}, in that order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tolvara::http {
struct Error;
}

namespace tolvara::kernel {

struct ApiError {
  enum class Kind { signed_out, http, network, other };

  Kind kind = Kind::other;
  std::uint16_t status = 0;         // http only
  std::optional<std::string> code;  // http only
  std::string message;              // http: the message; network and other: the text

  static ApiError signed_out() { return {Kind::signed_out, 0, std::nullopt, {}}; }
  static ApiError http(std::uint16_t status, std::optional<std::string> code, std::string message) {
    return {Kind::http, status, std::move(code), std::move(message)};
  }
  static ApiError network(std::string text) { return {Kind::network, 0, std::nullopt, std::move(text)}; }
  static ApiError other(std::string text) { return {Kind::other, 0, std::nullopt, std::move(text)}; }

  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The "other" kind, carrying exactly the given text.
inline ApiError other_error(std::string_view text) { return ApiError::other(std::string(text)); }

// A transport failure of the HTTP client; its text never holds the request's address.
ApiError network_error(const http::Error& error);

std::string_view kind_name(ApiError::Kind kind);

// The page's error object.
json::Json serialize_api_error(const ApiError& error);

// The display text: "signed out", the message, "network: " + text, or the text.
std::string api_error_text(const ApiError& error);

}  // namespace tolvara::kernel
