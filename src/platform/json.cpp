#include "platform/json.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <vector>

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

// Builds the value like the library's own DOM builder, refusing a member name that
// repeats within one object unless the last one is to count.
class StrictBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  StrictBuilder(Json& root, const Position* pos, RepeatedMembers repeated)
      : Base(root, false), pos_(pos), repeated_(repeated) {}

  bool start_object(std::size_t n) {
    if (!deeper()) return false;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    if (!deeper()) return false;
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second && repeated_ == RepeatedMembers::refused) {
      duplicate_ = DuplicateMember{k, *pos_};
      return false;
    }
    return Base::key(k);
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
  // Copying, comparing and printing a value recurse once per level: a hostile answer
  // nested a hundred thousand levels deep must not reach them.
  bool deeper() {
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = true;
    return false;
  }
  static constexpr std::size_t kMaxDepth = 128;
  std::size_t depth_ = 0;
  const Position* pos_;
  RepeatedMembers repeated_;
  std::vector<std::unordered_set<std::string>> keys_;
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
