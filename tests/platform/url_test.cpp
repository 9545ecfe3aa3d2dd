#include <gtest/gtest.h>

#include "platform/url.hpp"

namespace tolvara::url {
namespace {

TEST(Url, ParsesAndSerialisesAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* serialized;  // nullptr: not an absolute address
  };
  const Case cases[] = {
      {"HTTPS://Example.COM:443/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f"},
      {"http://example.com", "http://example.com/"},
      {"http://EXAMPLE.com:8080", "http://example.com:8080/"},
      {"ws://h:80/", "ws://h/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {" \x01http://a.b/ c\t\n ", "http://a.b/%20c"},
      {"http://h/%2e%2E/a/.%2e/b", "http://h/b"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/{x}^`", "http://h/%7Bx%7D%5E%60"},
      {"http://h/?a='b c\"<>", "http://h/?a=%27b%20c%22%3C%3E"},
      {"tolvara://h/?a='b", "tolvara://h/?a='b"},
      {"http://h/#a b`\"", "http://h/#a%20b%60%22"},
      {"http://h/?#", "http://h/?#"},
      {"http://h/p?q#f?g#h", "http://h/p?q#f?g#h"},
      {"http://a?b@c/", "http://a/?b@c/"},
      // Hosts: numbers of every form, IPv6, escapes; names outside ASCII are refused.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1:80/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"http://[0:0::1]:9000/x", "http://[::1]:9000/x"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://1.2.3.4.5/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://09.0.0.1/", nullptr},
      {"http://1.2.3.foo0x/", "http://1.2.3.foo0x/"},
      {"http://foo.0x/", nullptr},
      {"http://m\xC3\xBCnchen.de/", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://ex%20ample.com/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[::1]x/", nullptr},
      {"http:///", nullptr},
      {"http://:80/", nullptr},
      {"http://h:65536/", nullptr},
      {"http://h:8o/", nullptr},
      {"http://h:/", "http://h/"},
      // User information.
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://a:b:c@h/", "http://a:b%3Ac@h/"},
      {"http://:@h/", "http://h/"},
      {"http://user@/", nullptr},
      // Other schemes: opaque hosts keep their letter case; paths and opaque paths.
      {"tolvara://auth/callback?code=a+b&state=x", "tolvara://auth/callback?code=a+b&state=x"},
      {"TOLVARA://AUTH/Callback", "tolvara://AUTH/Callback"},
      {"tolvara://sell", "tolvara://sell"},
      {"tolvara://sell/", "tolvara://sell/"},
      {"tolvara://", "tolvara://"},
      {"tolvara://h:80/", "tolvara://h:80/"},
      {"tolvara://h\\x/", nullptr},
      {"tolvara://x y/", nullptr},
      {"tolvara://u@", nullptr},
      {"tolvara://h:99999", nullptr},
      {"tolvara:/x/../y", "tolvara:/y"},
      {"tolvara:/.//x", "tolvara:/.//x"},
      {"mailto:Someone@Example.com?x#y", "mailto:Someone@Example.com?x#y"},
      {"file:///home/u/a%20b", "file:///home/u/a%20b"},
      {"file://localhost/etc", "file:///etc"},
      {"file:/etc/x", "file:///etc/x"},
      {"", nullptr},
      {"noscheme", nullptr},
      {"1http://x/", nullptr},
      {"://x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse(c.input);
    if (!c.serialized) {
      EXPECT_FALSE(parsed.has_value()) << parsed->serialize();
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->serialize(), c.serialized);
    // What a serialisation says reads back the same.
    auto again = parse(parsed->serialize());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->serialize(), c.serialized);
  }
}

TEST(Url, PartsOfAnAddress) {
  auto u = parse("http://us%65r:pw@LOCALHOST:8080/callback?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->username, "us%65r");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, (Host{HostKind::domain, "localhost"}));
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/callback");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  EXPECT_EQ(parse("http://127.9.9.9:1/")->host, (Host{HostKind::ipv4, "127.9.9.9"}));
  EXPECT_EQ(parse("http://[::1]:1/")->host, (Host{HostKind::ipv6, "::1"}));
  EXPECT_EQ(parse("tolvara://Agent-Sign-In?u")->host, (Host{HostKind::opaque, "Agent-Sign-In"}));
  EXPECT_EQ(parse("tolvara:///x")->host, (Host{HostKind::empty, ""}));
  EXPECT_EQ(parse("tolvara:x")->host, std::nullopt);
  EXPECT_TRUE(parse("tolvara:x")->opaque_path);

  auto bare = parse("http://h/x?#");
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
  EXPECT_EQ(parse("http://h/x")->query, std::nullopt);
}

TEST(Url, HostOfAnAddress) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://API.Example.com:8443/v1?q#f", "api.example.com"},
      {"http://user:pa@ss@h.example/", "h.example"},
      {"  https://h.example  ", "h.example"},
      {"HTTPS:h.example/x", "h.example"},
      {"http://[0::1]:8080/", "[::1]"},
      {"custom://H.Example/x", "h.example"},
      {"http://127.1", "127.0.0.1"},
      {"https://%41pi.example", "api.example"},
      {"h.example/v1", std::nullopt},
      {"localhost:8080", std::nullopt},
      {"mailto:me@h.example", std::nullopt},
      {"file:///etc/x", std::nullopt},
      {"custom:///x", std::nullopt},
      {"https://", std::nullopt},
      {"https://h.example:65536/", std::nullopt},
      {"https://h example/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(host_of(address), expected) << address;
}

TEST(Url, TupleOrigins) {
  auto origin_of = [](const char* a, const char* b) { return same_origin(*parse(a), *parse(b)); };
  EXPECT_TRUE(origin_of("https://tolvara.com", "https://TOLVARA.com:443/oauth/authorize?x#y"));
  EXPECT_TRUE(origin_of("http://127.0.0.1:8080/a", "http://0x7f.0.0.1:8080/b"));
  EXPECT_FALSE(origin_of("https://tolvara.com", "http://tolvara.com"));
  EXPECT_FALSE(origin_of("https://tolvara.com", "https://tolvara.com:8443"));
  EXPECT_FALSE(origin_of("https://tolvara.com", "https://www.tolvara.com"));
  EXPECT_FALSE(origin_of("tolvara://a/", "tolvara://a/"));  // opaque origins never match
  EXPECT_FALSE(origin_of("file:///x", "file:///x"));
}

TEST(Url, FormData) {
  Pairs read = parse_form("a=1&&b=x+y%20z&c&=v&a=2&d=%zz%4&e=%C3&f=a=b");
  Pairs want = {{"a", "1"},     {"b", "x y z"},        {"c", ""},   {"", "v"}, {"a", "2"},
                {"d", "%zz%4"}, {"e", "\xEF\xBF\xBD"}, {"f", "a=b"}};
  EXPECT_EQ(read, want);

  EXPECT_EQ(serialize_form({{"device", "Bob's PC \xC3\xBC"}, {"v", "1.3.9"}, {"x&y", "a*-._~!+%"}}),
            "device=Bob%27s+PC+%C3%BC&v=1.3.9&x%26y=a*-._%7E%21%2B%25");
  EXPECT_EQ(parse_form(serialize_form({{"k", "a +&=%\xC3\xBC"}})), (Pairs{{"k", "a +&=%\xC3\xBC"}}));
}

TEST(Url, QueryPairsOfAnAddress) {
  auto u = parse("https://tolvara.com/en/dashboard/connect/app");
  append_query_pair(*u, "challenge", "c h");
  append_query_pair(*u, "device", "Bob's");
  EXPECT_EQ(u->serialize(), "https://tolvara.com/en/dashboard/connect/app?challenge=c+h&device=Bob%27s");

  auto link = parse("tolvara://agent-sign-in?url=https%3A%2F%2Fa%2F%3Fx%3D1&url=second");
  EXPECT_EQ(first_query_value(*link, "url"), "https://a/?x=1");
  EXPECT_EQ(first_query_value(*link, "none"), std::nullopt);
  EXPECT_EQ(query_pairs(*parse("tolvara://x")).size(), 0u);
}

}  // namespace
}  // namespace tolvara::url
