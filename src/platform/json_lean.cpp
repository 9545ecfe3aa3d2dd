// The lean reader: the grammar and limits of `parse`, with each string decoded straight into
// a text of its own, so reading holds little beyond the value it builds. (The library's reader
// keeps every byte of the token it reads in two growing buffers and then copies the token's
// text into the value: a large string costs three times its size on top of the input.)
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <charconv>

#include "platform/json.hpp"
#include "platform/json_members.hpp"
#include "platform/text.hpp"

namespace tolvara::json {
namespace {

constexpr std::size_t kMaxDepth = 128;  // as `parse`

class LeanReader {
 public:
  LeanReader(std::string_view text, RepeatedMembers repeated) : s_(text), repeated_(repeated) {}

  std::optional<Json> read() {
    if (s_.starts_with("\xEF\xBB\xBF")) at_ = 3;  // a byte order mark is skipped, as the library does
    Json value;
    if (!value_into(value, 0)) return std::nullopt;
    skip_blanks();
    if (at_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  bool more() const { return at_ < s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[at_]); }

  void skip_blanks() {
    while (more()) {
      char c = s_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value_into(Json& out, std::size_t depth) {
    skip_blanks();
    if (!more()) return false;
    switch (s_[at_]) {
      case '{': return object_into(out, depth + 1);
      case '[': return array_into(out, depth + 1);
      case '"': {
        std::string text;
        if (!string_into(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default: return number_into(out);
    }
  }

  bool object_into(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '{'
    detail::ObjectReading object(out, members_);
    skip_blanks();
    if (more() && s_[at_] == '}') {
      ++at_;
      object.close();
      return true;
    }
    for (;;) {
      skip_blanks();
      if (!more() || s_[at_] != '"') return false;
      std::string key;
      if (!string_into(key)) return false;
      skip_blanks();
      if (!more() || s_[at_] != ':') return false;
      ++at_;
      Json* value = object.member(std::move(key), repeated_);
      if (!value || !value_into(*value, depth)) return false;
      skip_blanks();
      if (!more()) return false;
      char c = s_[at_++];
      if (c == '}') {
        object.close();
        return true;
      }
      if (c != ',') return false;
    }
  }

  bool array_into(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '['
    out = Json::array();
    skip_blanks();
    if (more() && s_[at_] == ']') {
      ++at_;
      return true;
    }
    auto& items = *out.get_ptr<Json::array_t*>();
    for (;;) {
      Json value;
      if (!value_into(value, depth)) return false;
      items.push_back(std::move(value));
      skip_blanks();
      if (!more()) return false;
      char c = s_[at_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool digits() {
    std::size_t from = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > from;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? as an unsigned or signed integer when
  // it is one and fits, else as a finite double.
  bool number_into(Json& out) {
    std::size_t from = at_;
    bool negative = more() && s_[at_] == '-';
    if (negative) ++at_;
    if (!more()) return false;
    if (s_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (more() && s_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
      integer = false;
    }
    if (more() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (more() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return false;
      integer = false;
    }
    const char* first = s_.data() + from;
    const char* last = s_.data() + at_;
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = Json(static_cast<Json::number_integer_t>(v));
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = Json(static_cast<Json::number_unsigned_t>(v));
          return true;
        }
      }
    }
    // The C library's reading, in the "C" locale whatever the process's is, like the
    // library's (which puts the locale's decimal point in): an underflow gives the nearest
    // value, an overflow infinity, which is refused.
    static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    number_text_.assign(first, last);
    double v = ::strtod_l(number_text_.c_str(), nullptr, c_locale);
    if (!std::isfinite(v)) return false;
    out = Json(static_cast<Json::number_float_t>(v));
    return true;
  }

  static bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

  // The length of the well-formed UTF-8 sequence at the reader's place; 0 when it is not.
  std::size_t utf8_sequence() const {
    auto byte = [this](std::size_t i) { return static_cast<unsigned char>(s_[at_ + i]); };
    std::size_t left = s_.size() - at_;
    unsigned char b = byte(0);
    auto tail = [&](std::size_t n, unsigned char low, unsigned char high) {
      if (left < n + 1 || !in(byte(1), low, high)) return false;
      for (std::size_t i = 2; i <= n; ++i)
        if (!in(byte(i), 0x80, 0xBF)) return false;
      return true;
    };
    if (in(b, 0xC2, 0xDF)) return tail(1, 0x80, 0xBF) ? 2 : 0;
    if (b == 0xE0) return tail(2, 0xA0, 0xBF) ? 3 : 0;
    if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) return tail(2, 0x80, 0xBF) ? 3 : 0;
    if (b == 0xED) return tail(2, 0x80, 0x9F) ? 3 : 0;
    if (b == 0xF0) return tail(3, 0x90, 0xBF) ? 4 : 0;
    if (in(b, 0xF1, 0xF3)) return tail(3, 0x80, 0xBF) ? 4 : 0;
    if (b == 0xF4) return tail(3, 0x80, 0x8F) ? 4 : 0;
    return 0;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int hex4() {
    if (s_.size() - at_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  // A string at the reader's place (on its opening quote), decoded into `out`, which is
  // given room for the raw text once: the decoded text is never longer.
  bool string_into(std::string& out) {
    ++at_;  // '"'
    std::size_t end = at_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    if (end >= s_.size()) return false;
    out.reserve(end - at_);
    for (;;) {
      // A run of plain printable ASCII is taken whole.
      std::size_t run = at_;
      while (run < end) {
        auto c = static_cast<unsigned char>(s_[run]);
        if (c < 0x20 || c >= 0x80 || c == '\\') break;
        ++run;
      }
      out.append(s_.data() + at_, run - at_);
      at_ = run;
      if (at_ == end) {
        ++at_;  // '"'
        return true;
      }
      unsigned char c = peek();
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n = utf8_sequence();
        if (n == 0) return false;
        out.append(s_.data() + at_, n);
        at_ += n;
        continue;
      }
      // A backslash.
      ++at_;
      if (at_ >= end) return false;
      char e = s_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int first = hex4();
          if (first < 0) return false;
          std::uint32_t cp = static_cast<std::uint32_t>(first);
          if (first >= 0xDC00 && first <= 0xDFFF) return false;
          if (first >= 0xD800 && first <= 0xDBFF) {
            if (s_.size() - at_ < 2 || s_[at_] != '\\' || s_[at_ + 1] != 'u') return false;
            at_ += 2;
            int second = hex4();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
      if (at_ > end) return false;  // an escape that ran over the closing quote
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
  RepeatedMembers repeated_;
  detail::OpenMembers members_;
  std::string number_text_;
};

// Counts what the serializer writes, or writes it into a text that has room for it.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++size; }
  void write_characters(const char*, std::size_t length) override { size += length; }
  std::size_t size = 0;
};

class TextOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit TextOutput(std::string& out) : out_(out) {}
  void write_character(char c) override { out_ += c; }
  void write_characters(const char* s, std::size_t length) override { out_.append(s, length); }

 private:
  std::string& out_;
};

}  // namespace

std::optional<Json> parse_lean(std::string_view text, RepeatedMembers repeated) {
  return LeanReader(text, repeated).read();
}

std::string compact_exact(const Json& value) {
  auto counter = std::make_shared<CountingOutput>();
  {
    nlohmann::detail::serializer<Json> s(counter, ' ', Json::error_handler_t::replace);
    s.dump(value, false, false, 0);
  }
  std::string out;
  out.reserve(counter->size);
  nlohmann::detail::serializer<Json> s(std::make_shared<TextOutput>(out), ' ', Json::error_handler_t::replace);
  s.dump(value, false, false, 0);
  return out;
}

}  // namespace tolvara::json
