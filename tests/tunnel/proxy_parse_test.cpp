// Reading the tunnel's proxy address, showing it, and the loopback rule.
#include <gtest/gtest.h>

#include "supplier_tunnel/proxy.hpp"

namespace tolvara::supplier_tunnel {
namespace {

struct Good {
  const char* text;
  ProxyKind kind;
  const char* host;
  std::uint16_t port;
  std::optional<std::string> user;
  std::optional<std::string> password;
  const char* display;
};

TEST(ParseProxy, Accepted) {
  const auto none = std::nullopt;
  Good cases[] = {
      {"  socks5h://proxy.example \n", ProxyKind::socks5h, "proxy.example", 1080, none, none,
       "socks5h://proxy.example:1080"},
      {"HTTP://proxy", ProxyKind::http, "proxy", 8080, none, none, "http://proxy:8080"},
      {"Socks5://10.0.0.1", ProxyKind::socks5, "10.0.0.1", 1080, none, none, "socks5://10.0.0.1:1080"},
      {"socks5://[::1]:9050", ProxyKind::socks5, "::1", 9050, none, none, "socks5://::1:9050"},
      {"http://[::1]", ProxyKind::http, "::1", 8080, none, none, "http://::1:8080"},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]:1", ProxyKind::http, "::ffff:102:304", 1, none, none,
       "http://::ffff:102:304:1"},
      {"http://a%40b:p%3Aq@proxy:3128", ProxyKind::http, "proxy", 3128, "a@b", "p:q", "http://a@b@proxy:3128"},
      {"socks5://al+ice:s3+cret@h", ProxyKind::socks5, "h", 1080, "al ice", "s3 cret", "socks5://al ice@h:1080"},
      {"http://a&b@h", ProxyKind::http, "h", 8080, "a", none, "http://a@h:8080"},
      {"http://&x@h", ProxyKind::http, "h", 8080, "", none, "http://@h:8080"},
      {"socks5://a&b:pw@h", ProxyKind::socks5, "h", 1080, "a", "pw", "socks5://a@h:1080"},
      {"socks5://:pw@h", ProxyKind::socks5, "h", 1080, none, "pw", "socks5://h:1080"},
      {"socks5://u:p&q@h", ProxyKind::socks5, "h", 1080, "u", "p", "socks5://u@h:1080"},
      {"socks5://u%26v:p%2Bq@h", ProxyKind::socks5, "h", 1080, "u&v", "p+q", "socks5://u&v@h:1080"},
      {"http://user@h", ProxyKind::http, "h", 8080, "user", none, "http://user@h:8080"},
      {"http://user:@h", ProxyKind::http, "h", 8080, "user", none, "http://user@h:8080"},
      {"http://:pw@h", ProxyKind::http, "h", 8080, none, "pw", "http://h:8080"},
      {"http://@h", ProxyKind::http, "h", 8080, none, none, "http://h:8080"},
      {"http://a@b@h", ProxyKind::http, "h", 8080, "a@b", none, "http://a@b@h:8080"},
      {"http://u:p:q@h", ProxyKind::http, "h", 8080, "u", "p:q", "http://u@h:8080"},
      {"socks5h://%C3%A9:%FF@h", ProxyKind::socks5h, "h", 1080, "\xC3\xA9", "\xEF\xBF\xBD",
       "socks5h://\xC3\xA9@h:1080"},
      {"http://PROXY.Example.COM:3128/path?q=1#f", ProxyKind::http, "proxy.example.com", 3128, none, none,
       "http://proxy.example.com:3128"},
      {"socks5://Proxy.Example", ProxyKind::socks5, "Proxy.Example", 1080, none, none, "socks5://Proxy.Example:1080"},
      {"http://0x7f.1:3128", ProxyKind::http, "127.0.0.1", 3128, none, none, "http://127.0.0.1:3128"},
      {"http://2130706433", ProxyKind::http, "127.0.0.1", 8080, none, none, "http://127.0.0.1:8080"},
      {"http://010.0.0.1.", ProxyKind::http, "8.0.0.1", 8080, none, none, "http://8.0.0.1:8080"},
      {"http:proxy:3128", ProxyKind::http, "proxy", 3128, none, none, "http://proxy:3128"},
      {"http:\\\\proxy", ProxyKind::http, "proxy", 8080, none, none, "http://proxy:8080"},
      {"http://pro%78y", ProxyKind::http, "proxy", 8080, none, none, "http://proxy:8080"},
      {"http://proxy:", ProxyKind::http, "proxy", 8080, none, none, "http://proxy:8080"},
      // A port written in the address counts, also the scheme's usual one.
      {"http://proxy:80", ProxyKind::http, "proxy", 80, none, none, "http://proxy:80"},
      {"socks5://proxy:0", ProxyKind::socks5, "proxy", 0, none, none, "socks5://proxy:0"},
      {"socks5://proxy:0065535", ProxyKind::socks5, "proxy", 65535, none, none, "socks5://proxy:65535"},
      {"http://pr\toxy", ProxyKind::http, "proxy", 8080, none, none, "http://proxy:8080"},
  };
  for (const auto& c : cases) {
    auto p = parse_proxy(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(p->kind, c.kind) << c.text;
    EXPECT_EQ(p->host, c.host) << c.text;
    EXPECT_EQ(p->port, c.port) << c.text;
    EXPECT_EQ(p->user, c.user) << c.text;
    EXPECT_EQ(p->password, c.password) << c.text;
    EXPECT_EQ(proxy_display(*p), c.display) << c.text;
  }
}

TEST(ParseProxy, Refused) {
  const std::string not_url = "the proxy is not a URL";
  const std::string no_host = "the proxy has no host";
  auto scheme = [](const char* s) {
    return std::string("proxy scheme ") + s + " is not supported (socks5, socks5h, http)";
  };
  std::pair<const char*, std::string> cases[] = {
      {"", not_url},
      {"   ", not_url},
      {"proxy.example", not_url},
      {"127.0.0.1:8080", not_url},
      {"1http://proxy", not_url},
      {"myproxy:8080", scheme("myproxy")},
      {"https://proxy", scheme("https")},
      {"socks4://proxy", scheme("socks4")},
      {"SOCKS4A://proxy", scheme("socks4a")},
      {"ftp://proxy", scheme("ftp")},
      {"file:///etc/passwd", scheme("file")},
      {"http://", not_url},
      {"http://user@", not_url},
      {"http://proxy:99999", not_url},
      {"http://proxy:65536", not_url},
      {"http://proxy:8a", not_url},
      {"http://proxy:-1", not_url},
      {"http://[::1", not_url},
      {"http://[::1]x", not_url},
      {"http://[:::1]", not_url},
      {"http://[1.2.3.4]", not_url},
      {"http://1.2.3.256", not_url},
      {"http://1.2.3.4.5", not_url},
      {"http://0x1g.1", "the proxy is not a URL"},
      {"http://pro xy", not_url},
      {"http://pro<xy", not_url},
      {"http://pro%25xy", not_url},
      {"http://b\xC3\xBC"
       "cher.example",
       not_url},
      {"https://[::1", not_url},
      {"socks5://:1080", not_url},
      {"socks5://pro xy", not_url},
      {"socks5://", no_host},
      {"socks5:///x", no_host},
      {"socks5:proxy:1080", no_host},
      {"socks5h:/proxy", no_host},
      {"socks5://user@", not_url},
      // SOCKS carries a user name and a password of 1 to 255 bytes each, or none at all.
      {"socks5://user@h", "proxy: the password must be 1 to 255 bytes"},
      {"socks5h://user:@h", "proxy: the password must be 1 to 255 bytes"},
      {"socks5://user:&x@h", "proxy: the password must be 1 to 255 bytes"},
      {"socks5://&x:pw@h", "proxy: the user name must be 1 to 255 bytes"},
      {"socks5h://&x@h", "proxy: the user name must be 1 to 255 bytes"},
  };
  for (const auto& [text, error] : cases) {
    auto p = parse_proxy(text);
    ASSERT_FALSE(p) << text << " parsed as " << proxy_display(*p);
    EXPECT_EQ(p.error(), error) << text;
  }
}

TEST(ParseProxy, SocksCredentialsOfAtMost255Bytes) {
  const std::string b255(255, 'b');
  const std::string b256(256, 'b');
  // Escaped bytes count once decoded.
  std::string escaped_255;
  for (int i = 0; i < 255; ++i) escaped_255 += "%41";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"socks5://" + b255 + ":" + b255 + "@h", ""},
      {"socks5h://" + escaped_255 + ":p@h", ""},
      {"socks5://" + b256 + ":p@h", "proxy: the user name must be 1 to 255 bytes"},
      {"socks5h://u:" + b256 + "@h", "proxy: the password must be 1 to 255 bytes"},
      {"socks5h://" + escaped_255 + "%41:p@h", "proxy: the user name must be 1 to 255 bytes"},
      {"http://" + b256 + ":" + b256 + "@h", ""},  // HTTP's Basic credentials have no such limit
  };
  for (const auto& c : cases) {
    auto p = parse_proxy(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.text << ": " << p.error();
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error(), c.error) << c.text;
    }
  }
}

TEST(ParseProxy, PasswordIsNeverShown) {
  auto p = parse_proxy("http://alice:sup3r-secret@proxy:3128");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->password, "sup3r-secret");
  EXPECT_EQ(proxy_display(*p), "http://alice@proxy:3128");
  auto bad = parse_proxy("https://alice:sup3r-secret@proxy");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("sup3r"), std::string::npos);
}

TEST(LoopbackHost, Table) {
  std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.254.1", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"[::1]", false},
      {"128.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::", false},
      {"example.com", false},
      {"", false},
      {"127.1", false},
      {"10.0.0.1", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(LoopbackHost, LoopbackServersBypassTheProxy) {
  auto proxy = parse_proxy("socks5://proxy:1080");
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy_for_server("127.0.0.1", *proxy));
  EXPECT_FALSE(proxy_for_server("localhost", *proxy));
  EXPECT_FALSE(proxy_for_server("::1", *proxy));
  EXPECT_EQ(proxy_for_server("api.example.com", *proxy), *proxy);
  EXPECT_FALSE(proxy_for_server("api.example.com", std::nullopt));
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
