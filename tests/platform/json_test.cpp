#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <functional>
#include <set>

#include "platform/json.hpp"
#include "platform/json_members.hpp"

using tolvara::json::Json;
namespace json = tolvara::json;

TEST(Json, RepeatedMemberIsRefusedWithItsPosition) {
  auto r = json::parse("{\"data\": 1,\n \"data\": 2}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("duplicate field `data` at line 2 column", 0), 0u) << r.error().message;
  EXPECT_EQ(r.error().line, 2u);
}

TEST(Json, ARepeatedMemberCanLetTheLastOneCount) {
  auto r = json::parse(R"({"a": 1, "b": {"x": 1, "x": [2]}, "a": 3})", json::RepeatedMembers::last_counts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::compact(*r), R"({"a":3,"b":{"x":[2]}})");
  // The other rules stay.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto too_deep = json::parse("{\"a\": 1, \"a\": " + deep + "}", json::RepeatedMembers::last_counts);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message.rfind("recursion limit exceeded", 0), 0u) << too_deep.error().message;
  EXPECT_FALSE(json::parse(R"({"a": 1} x)", json::RepeatedMembers::last_counts));
}

TEST(Json, SameNameInDifferentObjectsIsFine) {
  auto r = json::parse(R"({"a": {"x": 1}, "b": {"x": 2}, "c": [{"x": 3}, {"x": 4}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["c"][1]["x"], 4);
}

TEST(Json, ErrorsNeverQuoteTheInput) {
  // A secret inside a malformed answer must not reach the error text.
  for (const char* text :
       {"{\"token\": \"s3cr3t-value\" x}", "s3cr3t-value", "[\"s3cr3t-value\"", "{\"a\":1} s3cr3t-value"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
}

TEST(Json, AnOverflowingNumberIsNotQuoted) {
  auto r = json::parse("{\"balance\": 98765432109e999999}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "number out of range at line 1 column 31");
}

TEST(Json, NothingButWhiteSpaceFollowsTheValueNotEvenAfterANulByte) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::size_t line, column;
  } cases[] = {
      {"{\"a\": 1}\0{\"a\": 2}"sv, 1, 9},
      {"[1]\n\0"sv, 2, 1},
      {"\"x\" \0 "sv, 1, 5},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << json::compact(*r);
    EXPECT_EQ(r.error().message,
              "trailing characters at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(Json, EmptyInputIsAnError) {
  for (const char* text : {"", "  \n"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("EOF while parsing a value", 0), 0u) << r.error().message;
  }
}

TEST(Json, UnsignedIntegersAreExact) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"18446744073709551615", 18446744073709551615ull},
      {"0", 0},
      {"18446744073709551616", std::nullopt},  // 2^64 does not fit
      {"1.0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {"\"7\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(json::as_u64(*r), c.want) << c.text;
  }
}

TEST(Json, PrettyKeepsInsertionOrderWithTwoSpaces) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, nullptr});
  v["empty"] = Json::object();
  EXPECT_EQ(json::pretty(v), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ],\n  \"empty\": {}\n}");
  EXPECT_EQ(json::compact(v), R"({"zeta":1,"alpha":[true,null],"empty":{}})");
  auto back = json::parse(json::pretty(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->begin().key(), "zeta");
}

TEST(Json, TypeErrorNamesTypesNotValues) {
  auto v = json::parse(R"("hunter2")");
  EXPECT_EQ(json::type_error(*v, "u32"), "invalid type: string, expected u32");
}

TEST(Json, NestingIsLimited) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = json::parse("{\"data\":" + deep + "}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("recursion limit exceeded at line 1 column", 0), 0u) << r.error().message;

  std::string fine =
      std::string(100, '[') + "{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}" + std::string(100, ']');
  EXPECT_TRUE(json::parse(fine));
}

TEST(Json, NumberOverflowIsDescribedWithoutTheNumber) {
  auto r = json::parse(R"({"data":{"code":123456e9999}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("123456"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("json.exception"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.rfind("number out of range at line 1", 0), 0u) << r.error().message;
}

TEST(Json, TheLeanReaderReadsWhatTheReaderReadsToTheSameValue) {
  using namespace std::string_view_literals;
  std::string deep = std::string(128, '[') + std::string(128, ']');
  std::string deeper = std::string(129, '[') + std::string(129, ']');
  std::string member_deep = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  std::string member_deeper = "{\"a\":" + deep + "}";
  std::string_view texts[] = {
      // values and white space
      "{}"sv, " [ ] "sv, "\t\r\n{\"a\" : [1, -2, 3.5e2, true, false, null, \"x\"]}\n"sv, "\"\""sv, "0"sv, "-0"sv,
      "-0.0"sv, "1E+2"sv, "1e-2"sv, "18446744073709551615"sv, "18446744073709551616"sv, "-9223372036854775808"sv,
      "-9223372036854775809"sv, "1e308"sv, "1e309"sv, "-1e999"sv, "1e-400"sv, "4.9e-324"sv, "0.1"sv,
      // numbers the grammar refuses
      "01"sv, "1."sv, ".5"sv, "-"sv, "1e"sv, "1e+"sv, "+1"sv, "- 1"sv, "0x10"sv, "1 2"sv,
      // strings: escapes, surrogates, UTF-8
      R"("\"\\\/\b\f\n\r\t")"sv, R"("\u00e9\u20AC\ud83d\ude00\u0000")"sv, R"("\ud83d")"sv, R"("\ude00")"sv,
      R"("\ud83d\u0041")"sv, R"("\ud83dx")"sv, R"("\u12")"sv, R"("\u12G4")"sv, R"("\x")"sv, "\"\\"sv, "\"abc"sv,
      "\"a\tb\""sv, "\"a\x7f b\""sv, "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""sv, "\"\xc0\xaf\""sv, "\"\xc2\""sv,
      "\"\xe0\x80\xaf\""sv, "\"\xed\xa0\x80\""sv, "\"\xed\x9f\xbf\""sv, "\"\xf4\x8f\xbf\xbf\""sv,
      "\"\xf4\x90\x80\x80\""sv, "\"\xf5\x80\x80\x80\""sv, "\"\xff\""sv, "\"\x80\""sv,
      // structure
      "[1,]"sv, "[,1]"sv, "{\"a\":1,}"sv, "{\"a\" 1}"sv, "{1:2}"sv, "{\"a\":}"sv, "[1 2]"sv, "[1}"sv, "{"sv, "["sv,
      "tru"sv, "true1"sv, "nul"sv, "falsey"sv, ""sv, "   "sv, "/* c */ 1"sv, "[1] x"sv,
      // what follows a value, a NUL byte included
      "{\"a\": 1}\0{\"a\": 2}"sv, "\"x\" \0 "sv, "\0"sv, "\"a\0b\""sv,
      // a byte order mark
      "\xef\xbb\xbf{\"a\":1}"sv, "\xef\xbb{}"sv, "\xef{}"sv, " \xef\xbb\xbf{}"sv,
      // repeated members keep the first place and take the last value
      R"({"a": 1, "b": {"x": 1, "x": [2]}, "a": 3})"sv, R"({"a":{"b":1},"a":{"c":2}})"sv,
      // nesting
      deep, deeper, member_deep, member_deeper};
  for (json::RepeatedMembers repeated : {json::RepeatedMembers::refused, json::RepeatedMembers::last_counts}) {
    for (std::string_view text : texts) {
      SCOPED_TRACE(::testing::PrintToString(std::string(text)));
      auto expected = json::parse(text, repeated);
      auto got = json::parse_lean(text, repeated);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (!got) continue;
      EXPECT_EQ(got->type(), expected->type());
      EXPECT_EQ(*got, *expected);
      EXPECT_EQ(json::compact(*got), json::compact(*expected));
    }
  }
}

TEST(Json, ExactCompactOutputIsTheCompactOutput) {
  for (std::string_view text : {R"({"b":[1,2.5,"x\u0001\n\"é"],"a":{"c":null,"d":true}})", R"("")", "[]", "{}",
                                "-12", R"(["\u00ff\ud83d\ude00"])"}) {
    SCOPED_TRACE(text);
    Json value = json::parse(text).value();
    EXPECT_EQ(json::compact_exact(value), json::compact(value));
  }
  // Invalid UTF-8 in a text is written as the compact output writes it.
  Json broken = std::string("a\xff" "b");
  EXPECT_EQ(json::compact_exact(broken), json::compact(broken));
}

TEST(Json, ALargeObjectKeepsTheRulesOfRepeatedNames) {
  // Past a few members, the names read are looked up in a hash of them; the rules stay.
  std::string members;
  for (int i = 0; i < 1000; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  using Reader = std::optional<Json> (*)(std::string_view, json::RepeatedMembers);
  const std::pair<const char*, Reader> readers[] = {
      {"parse",
       [](std::string_view text, json::RepeatedMembers repeated) {
         auto r = json::parse(text, repeated);
         return r ? std::optional<Json>(std::move(*r)) : std::nullopt;
       }},
      {"parse_lean",
       [](std::string_view text, json::RepeatedMembers repeated) { return json::parse_lean(text, repeated); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    auto unique = read("{" + members + "\"last\":[]}", json::RepeatedMembers::refused);
    ASSERT_TRUE(unique);
    ASSERT_EQ(unique->size(), 1001u);
    EXPECT_EQ(unique->items().begin().key(), "k0");
    EXPECT_EQ((*unique)["k999"], 999);
    // A name read first among the few, one read after them, the last one.
    for (std::string repeated_name : {"k0", "k500", "k999"}) {
      SCOPED_TRACE(repeated_name);
      std::string text = "{" + members + "\"" + repeated_name + "\":[1],\"last\":[]}";
      EXPECT_FALSE(read(text, json::RepeatedMembers::refused));
      auto last = read(text, json::RepeatedMembers::last_counts);
      ASSERT_TRUE(last);
      ASSERT_EQ(last->size(), 1001u);
      std::size_t at = 0;
      for (const auto& [key, value] : last->items()) {
        if (key == repeated_name) break;
        ++at;
      }
      EXPECT_EQ("k" + std::to_string(at), repeated_name);
      EXPECT_EQ(json::compact((*last)[repeated_name]), "[1]");
      EXPECT_EQ((*last)["k1"], 1);
    }
  }
  auto refused = json::parse("{" + members + "\"k500\":[1]}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("duplicate field `k500` at line 1 column ", 0), 0u)
      << refused.error().message;
}

namespace {

// The value as each reader reads it, in each mode of repeated names.
std::vector<std::pair<std::string, std::optional<Json>>> read_by_each(std::string_view text) {
  std::vector<std::pair<std::string, std::optional<Json>>> out;
  for (auto repeated : {json::RepeatedMembers::refused, json::RepeatedMembers::last_counts}) {
    std::string mode = repeated == json::RepeatedMembers::refused ? " refused" : " last_counts";
    auto full = json::parse(text, repeated);
    out.emplace_back("parse" + mode, full ? std::optional<Json>(std::move(*full)) : std::nullopt);
    out.emplace_back("parse_lean" + mode, json::parse_lean(text, repeated));
  }
  return out;
}

// The largest room an object of the value has beyond its members.
std::size_t spare_room(const Json& value) {
  std::size_t spare = 0;
  if (value.is_object()) spare = value.get_ref<const Json::object_t&>().capacity() - value.size();
  if (value.is_structured()) {
    for (const Json& item : value) spare = std::max(spare, spare_room(item));
  }
  return spare;
}

std::string object_of_names(const std::vector<std::string>& names) {
  std::string text = "{";
  for (const std::string& name : names) text += (text.size() > 1 ? ",\"" : "\"") + name + "\":0";
  return text + "}";
}

}  // namespace

TEST(Json, BothReadersReadObjectsAsTheLibrarysReaderDoesInTheRoomTheirMembersNeed) {
  // The library's own reader lets the last of repeated names count, in the first one's place.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\"w" + std::to_string(i) + "\":{\"v\":[" + std::to_string(i) + ",{}]},";
  // Objects of each size from 0 to 20 (past the few looked up without a hash), in an array
  // and each within the next.
  std::string sizes = "[";
  std::string nested = "0";
  for (int n = 0; n <= 20; ++n) {
    std::string object = "{";
    for (int i = 0; i < n; ++i) object += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    sizes += (n ? "," : "") + object + "}";
    nested = "{" + std::string(n ? R"("x":1,"y":[2],)" : "") + R"("in":)" + nested + "}";
  }
  sizes += "]";
  struct Case {
    std::string text;
    bool repeats;  // a name repeats within one of its objects
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"a":{}})", false},
      {R"({"a":{"b":{"c":{"d":1}},"e":[{"f":{}},{"g":[{}]}]},"h":2})", false},
      {R"([{"a":1},{"a":2,"b":{"a":3}},[{"x":{"y":{}}}]])", false},
      {R"({"a":{"x":1,"y":2},"b":3,"a":{"z":{"q":4}}})", true},
      {R"({"a":[{"k":1,"k":{"m":2}}],"a":{"k":[3]},"c":{"a":1}})", true},
      {"{" + wide + R"("last":{"w1":1}})", false},
      {"{" + wide + R"("w7":{"v":"again"},"w39":[],"last":{"w1":1}})", true},
      {"[{" + wide + R"("x":0},{)" + wide + R"("w0":{"deep":{"w0":0}},"x":1}])", true},
      {sizes, false},
      {nested, false},
  };
  for (const auto& [text, repeats] : cases) {
    SCOPED_TRACE(text);
    const Json expected = Json::parse(text);
    for (const auto& [reader, value] : read_by_each(text)) {
      SCOPED_TRACE(reader);
      if (repeats && reader.ends_with("refused")) {
        EXPECT_FALSE(value);
        continue;
      }
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, expected);
      EXPECT_EQ(json::compact(*value), json::compact(expected));  // the members' order too
      EXPECT_EQ(spare_room(*value), 0u) << "an object read has room for more members than it has";
    }
  }
}

TEST(Json, TheNameHashIsSipHash) {
  // OpenSSL's SipHash with the same rounds is the reference, for every length of the last
  // 8-byte block and keys of every byte.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  auto reference = [mac](const unsigned char* key, std::string_view text, unsigned c, unsigned d) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    std::size_t size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
    unsigned char out[8] = {};
    std::size_t written = 0;
    bool ok = EVP_MAC_init(ctx, key, 16, params) == 1 &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
              EVP_MAC_final(ctx, out, &written, sizeof out) == 1 && written == 8;
    EVP_MAC_CTX_free(ctx);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
    return ok ? std::optional<std::uint64_t>(v) : std::nullopt;
  };
  auto u64_of = [](const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  std::string text;
  unsigned char key[16];
  for (int length = 0; length <= 40; ++length) {
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(length * 16 + i * 37 + 255);
    json::detail::HashKey k{u64_of(key), u64_of(key + 8)};
    SCOPED_TRACE(length);
    EXPECT_EQ((json::detail::sip_hash<1, 3>(k, text)), reference(key, text, 1, 3));
    EXPECT_EQ((json::detail::sip_hash<2, 4>(k, text)), reference(key, text, 2, 4));
    text += static_cast<char>(0x80 + length * 3);
  }
  EVP_MAC_free(mac);
  // The test vector of SipHash-2-4's authors: key 00..0f, message 00..0e.
  std::string fifteen;
  for (char c = 0; c < 15; ++c) fifteen += c;
  EXPECT_EQ((json::detail::sip_hash<2, 4>({0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}, fifteen)),
            0xa129ca6149be45e5ULL);
}

TEST(Json, NamesThatShareTheLibrarysHashDoNotShareTheNameHash) {
  // Names whose unkeyed library hash agrees in its low 10 bits, as an attacker finds them
  // in a moment; the readers' keyed hash spreads them as it spreads any names.
  std::vector<std::string> names;
  const std::size_t low = std::hash<std::string_view>{}("m0") & 1023;
  for (int i = 0; names.size() < 64; ++i) {
    std::string name = "m" + std::to_string(i);
    if ((std::hash<std::string_view>{}(name) & 1023) == low) names.push_back(name);
  }
  std::set<std::uint64_t> slots;
  for (const std::string& name : names) slots.insert(json::detail::name_hash(name) & 1023);
  EXPECT_GT(slots.size(), 48u);
  // And read as any names are, repeated ones included.
  for (const auto& [reader, value] : read_by_each(object_of_names(names))) {
    SCOPED_TRACE(reader);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), names.size());
    EXPECT_EQ(value->items().begin().key(), names[0]);
  }
  std::vector<std::string> repeated = names;
  repeated.push_back(names[40]);
  auto refused = json::parse(object_of_names(repeated));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("duplicate field `" + names[40] + "`", 0), 0u);
  EXPECT_FALSE(json::parse_lean(object_of_names(repeated)));
}
