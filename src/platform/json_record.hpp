// Reading one record of named fields from JSON: from an object, its members by name
// (members of other names are ignored), or from an array of exactly its fields in their
// order. The first problem found is kept, in the reader's usual words ("missing field
// `url`", "invalid type: integer, expected a string", "invalid length 3, expected struct
// RunRequest with 4 elements"); the texts name types and fields, never values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace tolvara::json {

class RecordReader {
 public:
  // record names the record in error texts ("RunRequest"); fields are its fields in order.
  RecordReader(const Json& value, std::string_view record, std::initializer_list<std::string_view> fields);

  // Required fields. A missing or ill-typed field gives an empty value and keeps the error.
  std::string text(std::string_view field);
  std::uint32_t u32(std::string_view field);

  // Optional fields: absent or null gives nothing (or false).
  std::optional<std::string> optional_text(std::string_view field);
  std::optional<std::int32_t> optional_i32(std::string_view field);
  bool flag_or_false(std::string_view field);

  // Fields with a default when absent; null is of the wrong type.
  std::string text_or(std::string_view field, std::string fallback);
  std::uint64_t u64_or(std::string_view field, std::uint64_t fallback);
  bool flag_or(std::string_view field, bool fallback);
  std::map<std::string, std::string> text_map_or_empty(std::string_view field);

  // The field's value as it is, for a nested record; nothing when absent or null.
  const Json* optional_member(std::string_view field);
  // Keeps a nested record's error as this record's.
  void fail(std::string error);

  // The first problem: the value's shape, then a field of the wrong type, then a missing
  // required field.
  std::optional<std::string> error() const;

 private:
  const Json* find(std::string_view field) const;
  const Json* required(std::string_view field);
  void wrong(std::string error);

  const Json& value_;
  std::vector<std::string_view> fields_;
  std::optional<std::string> shape_error_;
  std::optional<std::string> type_error_;
  std::optional<std::string> missing_error_;
};

}  // namespace tolvara::json
