// Typed reading of one JSON object's members for the relay's files. A required member that
// is missing, or any member of the wrong type, marks the whole object unreadable; members
// the reader does not ask for are ignored.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace tolvara::antigravity {

class FieldReader {
 public:
  explicit FieldReader(const json::Json& object) : object_(object), ok_(object.is_object()) {}

  bool ok() const { return ok_; }

  std::string required_string(std::string_view key);
  // Missing: the fallback. Null is the wrong type.
  std::string string_or(std::string_view key, std::string fallback);
  // Missing or null: nothing.
  std::optional<std::string> nullable_string(std::string_view key);
  bool required_bool(std::string_view key);
  bool bool_or(std::string_view key, bool fallback);
  std::uint64_t required_u64(std::string_view key, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  std::optional<std::uint64_t> nullable_u64(std::string_view key);
  std::int64_t required_i64(std::string_view key);
  // Missing: empty. A list of texts (or an object of text values) otherwise.
  std::vector<std::string> string_list_or_empty(std::string_view key);
  std::map<std::string, std::string> string_map_or_empty(std::string_view key);
  // The member when it is an array; missing gives null, another type fails.
  const json::Json* array_or_missing(std::string_view key);
  // The member itself when it is present, else marks the object unreadable.
  const json::Json* required(std::string_view key);

 private:
  const json::Json* find(std::string_view key) const;
  void fail() { ok_ = false; }

  const json::Json& object_;
  bool ok_;
};

}  // namespace tolvara::antigravity
