#include "platform/json_record.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tolvara::json {

RecordReader::RecordReader(const Json& value, std::string_view record, std::initializer_list<std::string_view> fields)
    : value_(value), fields_(fields) {
  if (value.is_object()) return;
  if (!value.is_array()) {
    shape_error_ = type_error(value, fmt::format("struct {}", record));
  } else if (value.size() < fields_.size()) {
    shape_error_ =
        fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, fields_.size());
  } else if (value.size() > fields_.size()) {
    shape_error_ = fmt::format("invalid length {}, expected fewer elements in array", value.size());
  }
}

const Json* RecordReader::find(std::string_view field) const {
  if (shape_error_) return nullptr;
  if (value_.is_array()) {
    auto at = std::find(fields_.begin(), fields_.end(), field);
    return at == fields_.end() ? nullptr : &value_[static_cast<std::size_t>(at - fields_.begin())];
  }
  return find_member(value_, field);
}

const Json* RecordReader::required(std::string_view field) {
  const Json* v = find(field);
  if (!v && !shape_error_ && !missing_error_) missing_error_ = fmt::format("missing field `{}`", field);
  return v;
}

void RecordReader::wrong(std::string error) {
  if (!type_error_) type_error_ = std::move(error);
}

void RecordReader::fail(std::string error) { wrong(std::move(error)); }

std::string RecordReader::text(std::string_view field) {
  const Json* v = required(field);
  if (!v) return {};
  if (!v->is_string()) {
    wrong(type_error(*v, "a string"));
    return {};
  }
  return v->get<std::string>();
}

std::uint32_t RecordReader::u32(std::string_view field) {
  const Json* v = required(field);
  if (!v) return 0;
  if (!v->is_number_integer()) {
    wrong(type_error(*v, "u32"));
    return 0;
  }
  auto n = as_u64(*v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
    wrong("invalid value: integer out of range, expected u32");
    return 0;
  }
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> RecordReader::optional_text(std::string_view field) {
  const Json* v = optional_member(field);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    wrong(type_error(*v, "a string"));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::int32_t> RecordReader::optional_i32(std::string_view field) {
  const Json* v = optional_member(field);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) {
    wrong(type_error(*v, "i32"));
    return std::nullopt;
  }
  auto n = as_i64(*v);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    wrong("invalid value: integer out of range, expected i32");
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*n);
}

bool RecordReader::flag_or_false(std::string_view field) {
  const Json* v = optional_member(field);
  if (!v) return false;
  if (!v->is_boolean()) {
    wrong(type_error(*v, "a boolean"));
    return false;
  }
  return v->get<bool>();
}

std::string RecordReader::text_or(std::string_view field, std::string fallback) {
  const Json* v = find(field);
  if (!v) return fallback;
  if (!v->is_string()) {
    wrong(type_error(*v, "a string"));
    return fallback;
  }
  return v->get<std::string>();
}

std::uint64_t RecordReader::u64_or(std::string_view field, std::uint64_t fallback) {
  const Json* v = find(field);
  if (!v) return fallback;
  if (!v->is_number_integer()) {
    wrong(type_error(*v, "u64"));
    return fallback;
  }
  auto n = as_u64(*v);
  if (!n) {
    wrong("invalid value: integer out of range, expected u64");
    return fallback;
  }
  return *n;
}

bool RecordReader::flag_or(std::string_view field, bool fallback) {
  const Json* v = find(field);
  if (!v) return fallback;
  if (!v->is_boolean()) {
    wrong(type_error(*v, "a boolean"));
    return fallback;
  }
  return v->get<bool>();
}

std::map<std::string, std::string> RecordReader::text_map_or_empty(std::string_view field) {
  std::map<std::string, std::string> out;
  const Json* v = find(field);
  if (!v) return out;
  if (!v->is_object()) {
    wrong(type_error(*v, "a map"));
    return out;
  }
  for (const auto& [key, item] : v->items()) {
    if (!item.is_string()) {
      wrong(type_error(item, "a string"));
      return {};
    }
    out.emplace(key, item.get<std::string>());
  }
  return out;
}

const Json* RecordReader::optional_member(std::string_view field) {
  const Json* v = find(field);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> RecordReader::error() const {
  if (shape_error_) return shape_error_;
  if (type_error_) return type_error_;
  return missing_error_;
}

}  // namespace tolvara::json
