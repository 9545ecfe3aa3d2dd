#include "antigravity/json_fields.hpp"

namespace tolvara::antigravity {

const json::Json* FieldReader::find(std::string_view key) const { return json::find_member(object_, key); }

const json::Json* FieldReader::required(std::string_view key) {
  const json::Json* v = find(key);
  if (!v) fail();
  return v;
}

std::string FieldReader::required_string(std::string_view key) {
  const json::Json* v = required(key);
  if (!v || !v->is_string()) {
    fail();
    return {};
  }
  return v->get<std::string>();
}

std::string FieldReader::string_or(std::string_view key, std::string fallback) {
  const json::Json* v = find(key);
  if (!v) return fallback;
  if (!v->is_string()) {
    fail();
    return fallback;
  }
  return v->get<std::string>();
}

std::optional<std::string> FieldReader::nullable_string(std::string_view key) {
  const json::Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail();
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool FieldReader::required_bool(std::string_view key) {
  const json::Json* v = required(key);
  if (!v || !v->is_boolean()) {
    fail();
    return false;
  }
  return v->get<bool>();
}

bool FieldReader::bool_or(std::string_view key, bool fallback) {
  const json::Json* v = find(key);
  if (!v) return fallback;
  if (!v->is_boolean()) {
    fail();
    return fallback;
  }
  return v->get<bool>();
}

std::uint64_t FieldReader::required_u64(std::string_view key, std::uint64_t max) {
  const json::Json* v = required(key);
  auto n = v ? json::as_u64(*v) : std::nullopt;
  if (!n || *n > max) {
    fail();
    return 0;
  }
  return *n;
}

std::optional<std::uint64_t> FieldReader::nullable_u64(std::string_view key) {
  const json::Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  auto n = json::as_u64(*v);
  if (!n) fail();
  return n;
}

std::int64_t FieldReader::required_i64(std::string_view key) {
  const json::Json* v = required(key);
  auto n = v ? json::as_i64(*v) : std::nullopt;
  if (!n) {
    fail();
    return 0;
  }
  return *n;
}

std::vector<std::string> FieldReader::string_list_or_empty(std::string_view key) {
  std::vector<std::string> out;
  const json::Json* v = find(key);
  if (!v) return out;
  if (!v->is_array()) {
    fail();
    return out;
  }
  for (const auto& e : *v) {
    if (!e.is_string()) {
      fail();
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> FieldReader::string_map_or_empty(std::string_view key) {
  std::map<std::string, std::string> out;
  const json::Json* v = find(key);
  if (!v) return out;
  if (!v->is_object()) {
    fail();
    return out;
  }
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) {
      fail();
      return {};
    }
    out.emplace(k, e.get<std::string>());
  }
  return out;
}

const json::Json* FieldReader::array_or_missing(std::string_view key) {
  const json::Json* v = find(key);
  if (v && !v->is_array()) {
    fail();
    return nullptr;
  }
  return v;
}

}  // namespace tolvara::antigravity
