// JSON reading and writing shared by the whole program.
//
// Objects keep their members in the order they were read or inserted. Reading is strict:
// a repeated member name is an error (unless the caller lets the last one count), values
// nest at most 128 deep, and error texts name the position and what was expected, never
// the input's values, so a secret in a malformed answer cannot leak into a log line or an
// error shown to the user.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvara::json {

using Json = nlohmann::ordered_json;

struct ParseError {
  std::string message;  // "duplicate field `data` at line 1 column 20"
  std::size_t line = 0;
  std::size_t column = 0;
};

// What a member name that repeats within one object does.
enum class RepeatedMembers { refused, last_counts };

// Parses one JSON value; white space may surround it, anything else after it is an error.
std::expected<Json, ParseError> parse(std::string_view text, RepeatedMembers repeated = RepeatedMembers::refused);
// Reads what `parse` reads, to the same value, without an error text; each string goes
// straight into its own text, so a large text costs little more than the value it holds.
std::optional<Json> parse_lean(std::string_view text, RepeatedMembers repeated = RepeatedMembers::refused);

// Pretty output with a two-space indent (the format of every store), and compact output.
std::string pretty(const Json& value);
std::string compact(const Json& value);
// The compact output in a text made once at its exact length: a large value is written
// without the copies of a growing text.
std::string compact_exact(const Json& value);

// The JSON type's name as error texts use it: "null", "boolean", "string", ...
std::string_view type_name(const Json& value);

// Exact unsigned integers: a JSON integer from 0 to 2^64-1; fractions, exponents that make
// a float, negatives and other types give nothing.
std::optional<std::uint64_t> as_u64(const Json& value);
std::optional<std::int64_t> as_i64(const Json& value);

// "invalid type: {actual}, expected {expected}" without quoting the value.
std::string type_error(const Json& actual, std::string_view expected);

// The named member of an object; nullptr when the value is not an object or has no such
// member. Readers build their own error texts on top of these.
const Json* find_member(const Json& object, std::string_view key);
// A member of one kind: nothing when it is absent or of another kind (the number must be
// an exact unsigned integer, as as_u64 reads it).
std::optional<std::string> text_member(const Json& object, std::string_view key);
std::optional<bool> flag_member(const Json& object, std::string_view key);
std::optional<std::uint64_t> u64_member(const Json& object, std::string_view key);

// Adds a member at the end of an object without looking its name up, for names known to
// differ from those it has: building an object of another's members (or some of them)
// member by member through operator[] would look each name up, in time that grows with
// the square of their count. The object grows by moving its members, where its own
// growing (operator[], emplace) copies each of them whole.
void append_member(Json& object, std::string name, Json value);

// An optional value for the page and the stores: the value, or null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace tolvara::json
