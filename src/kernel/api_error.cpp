#include "kernel/api_error.hpp"

#include "platform/http.hpp"

namespace tolvara::kernel {

ApiError network_error(const http::Error& error) { return ApiError::network(error.message); }

std::string_view kind_name(ApiError::Kind kind) {
  switch (kind) {
    case ApiError::Kind::signed_out: return "signed_out";
    case ApiError::Kind::http: return "http";
    case ApiError::Kind::network: return "network";
    case ApiError::Kind::other: return "other";
  }
  return "other";
}

json::Json serialize_api_error(const ApiError& error) {
  json::Json out = json::Json::object();
  out["kind"] = kind_name(error.kind);
  out["status"] = error.kind == ApiError::Kind::http ? json::Json(error.status) : json::Json(nullptr);
  out["code"] = error.kind == ApiError::Kind::http && error.code ? json::Json(*error.code) : json::Json(nullptr);
  out["message"] = error.kind == ApiError::Kind::signed_out ? std::string("signed out") : error.message;
  return out;
}

std::string api_error_text(const ApiError& error) {
  switch (error.kind) {
    case ApiError::Kind::signed_out: return "signed out";
    case ApiError::Kind::network: return "network: " + error.message;
    default: return error.message;
  }
}

}  // namespace tolvara::kernel
