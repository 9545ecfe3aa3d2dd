#include "platform/json.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/json_members.hpp"

namespace tolvara::json {
namespace {

// Input iterator that tracks where the reader is, so that errors found by the event
// handler (a repeated member) can say where they are.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Position* pos) : p_(p), pos_(pos) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    if (pos_) {
      if (*p_ == '\n') {
        ++pos_->line;
        pos_->column = 0;
      } else {
        ++pos_->column;
      }
    }
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Position* pos_ = nullptr;
};

struct DuplicateMember {
  std::string name;
  Position at;
};

// Builds the value as the library's own builder does, refusing a member name that repeats
// within one object unless the last one is to count. Each object's names are looked up in
// a hash of those read (the library's builder looks each up in the object, through all its
// members), and an object takes its members once it closes, in exactly the room they take.
class StrictBuilder {
 public:
  StrictBuilder(Json& root, const Position* pos, RepeatedMembers repeated)
      : root_(root), pos_(pos), repeated_(repeated) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    if (!deeper()) return false;
    open_.push_back({nullptr, detail::ObjectReading(*place(), members_), nullptr});
    return true;
  }
  bool key(Json::string_t& name) {
    Open& in = open_.back();
    in.next = in.object->member(std::move(name), repeated_);
    if (in.next) return true;
    duplicate_ = DuplicateMember{name, *pos_};
    return false;
  }
  bool end_object() {
    --depth_;
    open_.back().object->close();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!deeper()) return false;
    Json* array = place();
    *array = Json::array();
    open_.push_back({array->get_ptr<Json::array_t*>(), std::nullopt, nullptr});
    return true;
  }
  bool end_array() {
    --depth_;
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    (void)position;
    (void)last_token;
    // The library's overflow text quotes the number.
    error_ = ex.id == 406 ? "number out of range" : ex.what();
    return false;
  }

  std::optional<DuplicateMember> duplicate_;
  bool too_deep_ = false;
  std::string error_;

 private:
  // An array or object being read. (Not the value itself: a value that is a member waits
  // among the open members, where it moves as members of the objects within it come.)
  struct Open {
    Json::array_t* items;                         // for an array
    std::optional<detail::ObjectReading> object;  // for an object
    Json* next;                                   // for an object: where its next member's value goes
  };

  // Where the next value goes: the root, the end of the array being read, or the value of
  // the object's member whose name was just read.
  Json* place() {
    if (open_.empty()) return &root_;
    Open& in = open_.back();
    if (in.object) return in.next;
    in.items->emplace_back();
    return &in.items->back();
  }
  template <class V>
  bool put(V&& value) {
    *place() = Json(std::forward<V>(value));
    return true;
  }

  // Copying, comparing and printing a value recurse once per level: a hostile answer
  // nested a hundred thousand levels deep must not reach them.
  bool deeper() {
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = true;
    return false;
  }
  static constexpr std::size_t kMaxDepth = 128;
  std::size_t depth_ = 0;
  Json& root_;
  const Position* pos_;
  RepeatedMembers repeated_;
  std::vector<Open> open_;
  detail::OpenMembers members_;
};

// The library's message, without its id prefix, its position (we add our own) and the
// "last read" excerpt, which would quote the input.
std::string describe(std::string message) {
  if (message.starts_with("[json.exception")) {
    if (auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
    if (message.starts_with("parse error")) {
      if (auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
    }
  }
  if (auto cut = message.find("; last read:"); cut != std::string::npos) message.erase(cut);
  return message;
}

}  // namespace

std::expected<Json, ParseError> parse(std::string_view text, RepeatedMembers repeated) {
  Position pos;
  Json root;
  StrictBuilder builder(root, &pos, repeated);
  CountingIterator first(text.data(), &pos);
  CountingIterator last(text.data() + text.size(), nullptr);
  bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  // The library takes a NUL byte for the end of the input, so whatever follows one after a
  // complete value would go unread. A NUL is never white space, nor raw inside a string.
  auto nul = ok ? text.find('\0') : std::string_view::npos;
  if (ok && nul == std::string_view::npos) return root;
  ParseError err;
  err.line = pos.line;
  err.column = pos.column;
  if (ok) {
    auto line_start = text.rfind('\n', nul);
    err.line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
    err.column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    err.message = "trailing characters";
  } else if (builder.duplicate_) {
    err.line = builder.duplicate_->at.line;
    err.column = builder.duplicate_->at.column;
    err.message = "duplicate field `" + builder.duplicate_->name + "`";
  } else if (builder.too_deep_) {
    err.message = "recursion limit exceeded";
  } else if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    err.message = "EOF while parsing a value";
  } else {
    err.message = describe(builder.error_);
  }
  err.message += " at line " + std::to_string(err.line) + " column " + std::to_string(err.column);
  return std::unexpected(std::move(err));
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    default: return "value";
  }
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::string type_error(const Json& actual, std::string_view expected) {
  return "invalid type: " + std::string(type_name(actual)) + ", expected " + std::string(expected);
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> flag_member(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::uint64_t> u64_member(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  return v ? as_u64(*v) : std::nullopt;
}

}  // namespace tolvara::json
