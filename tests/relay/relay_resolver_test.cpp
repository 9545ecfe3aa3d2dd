// The relay's own name resolution: resolv.conf read by the relay, DNS asked directly
// (never the hosts file), the fallback host through the system, and the answer cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "antigravity/redirected_hosts.hpp"
#include "antigravity/relay/resolver.hpp"
#include "relay_harness.hpp"
#include "support/dns_responder.hpp"

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace tolvara;
using namespace tolvara::antigravity;
using test::DnsResponder;

namespace {

using Answer = std::expected<Addresses, std::string>;

Answer resolve(const GoogleResolver& resolver, const std::string& name) {
  asio::io_context ctx;
  Answer out;
  asio::co_spawn(ctx, resolve_google(resolver, name), [&out](std::exception_ptr, Answer a) { out = std::move(a); });
  ctx.run();
  return out;
}

std::vector<std::string> texts(const Addresses& a) {
  std::vector<std::string> out;
  for (const auto& e : a) {
    EXPECT_EQ(e.port(), 0);
    out.push_back(e.address().to_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A resolver asking the test's name server, with the given fallback host.
struct Dns {
  test::TempDir dir;
  DnsResponder server;
  std::shared_ptr<GoogleResolver> resolver;

  explicit Dns(std::string fallback = "192.0.2.99") {
    test::write_text(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    resolver = build_google_resolver(
        ResolverOptions{.resolv_conf = dir / "resolv.conf", .dns_port = server.port(), .fallback_host = fallback});
  }
};

const std::string kHost(kCloudCodeHost);

}  // namespace

TEST(ResolvConf, ReadLikeTheCLibrary) {
  struct Case {
    std::string text;
    std::vector<std::string> servers;
    std::vector<std::string> search;
    int ndots, timeout, attempts;
    bool rotate;
  } cases[] = {
      {"nameserver 192.0.2.53\n", {"192.0.2.53"}, {}, 1, 5, 2, false},
      {"# comment\n; other\nnameserver\t10.0.0.1 # trailing\nnameserver 2001:db8::53\nnameserver not-an-address\n"
       "nameserver 10.0.0.2\r\n",
       {"10.0.0.1", "2001:db8::53", "10.0.0.2"},
       {},
       1,
       5,
       2,
       false},
      {"search a.example b.example\ndomain c.example\nnameserver 10.0.0.1\n",
       {"10.0.0.1"},
       {"c.example"},
       1,
       5,
       2,
       false},
      {"domain c.example\nsearch a.example b.example\nnameserver 10.0.0.1\n",
       {"10.0.0.1"},
       {"a.example", "b.example"},
       1,
       5,
       2,
       false},
      {"nameserver 10.0.0.1\noptions ndots:3 timeout:1 attempts:4 rotate edns0\n", {"10.0.0.1"}, {}, 3, 1, 4, true},
      {"nameserver 10.0.0.1\noptions ndots:99 timeout:0 attempts:99999999999 timeout:x\n",
       {"10.0.0.1"},
       {},
       15,
       1,
       5,
       false},
  };
  for (const auto& c : cases) {
    auto conf = parse_resolv_conf(c.text);
    ASSERT_TRUE(conf) << c.text;
    std::vector<std::string> servers;
    for (const auto& a : conf->nameservers) servers.push_back(a.to_string());
    EXPECT_EQ(servers, c.servers) << c.text;
    EXPECT_EQ(conf->search, c.search) << c.text;
    EXPECT_EQ(conf->ndots, c.ndots) << c.text;
    EXPECT_EQ(conf->timeout_seconds, c.timeout) << c.text;
    EXPECT_EQ(conf->attempts, c.attempts) << c.text;
    EXPECT_EQ(conf->rotate, c.rotate) << c.text;
  }
  for (std::string none : {"", "search a.example\n", "nameserver nowhere\n", "# nameserver 10.0.0.1\n"}) {
    auto conf = parse_resolv_conf(none);
    ASSERT_FALSE(conf) << none;
    EXPECT_EQ(conf.error(), "no name server is configured");
  }
}

TEST(ResolvConf, UnusableFileMeansFallbackOnlyAndOneLine) {
  test::TempDir dir;
  test::write_text(dir / "empty.conf", "search example.org\n");
  test::write_text(dir / "good.conf", "nameserver 192.0.2.53\n");
  fs::create_directory(dir / "folder.conf");
  struct Case {
    fs::path file;
    std::string line;  // empty: none
  } cases[] = {
      {dir / "missing.conf", "system DNS settings unreadable, using the fallback: " + (dir / "missing.conf").string() +
                                 ": No such file or directory"},
      {dir / "folder.conf",
       "system DNS settings unreadable, using the fallback: " + (dir / "folder.conf").string() + ": Is a directory"},
      {dir / "empty.conf", "system DNS settings unreadable, using the fallback: no name server is configured"},
      {dir / "good.conf", ""},
  };
  for (const auto& c : cases) {
    test::StderrCapture capture;
    auto resolver = build_google_resolver(ResolverOptions{.resolv_conf = c.file});
    std::string text = capture.text();
    EXPECT_EQ(resolver->has_dns(), c.line.empty()) << c.file;
    if (c.line.empty()) {
      EXPECT_EQ(text, "");
    } else {
      ASSERT_TRUE(text.ends_with(" " + c.line + "\n")) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
  }
}

TEST(ResolvedAddresses, LoopbackAndUnspecifiedAreNotUsable) {
  struct Case {
    std::string address;
    bool usable;
  } cases[] = {
      {"142.250.1.1", true},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"0.0.0.0", false},
      {"2001:db8::1", true},
      {"::1", false},
      {"::", false},
      {"::ffff:192.0.2.1", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"128.0.0.1", true},
      {"fe80::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_address(ip::make_address(c.address)), c.usable) << c.address;
}

TEST(GoogleLookup, DnsAnswersAndTheFallback) {
  using Kind = DnsResponder::Answer::Kind;
  struct Case {
    std::string name;
    DnsResponder::Answer dns;
    std::vector<std::string> expected;  // sorted
    std::string log;                    // the line's text, or empty for none
  } cases[] = {
      {"usable answers", {Kind::addresses, {"192.0.2.10", "2001:db8::10"}, 300}, {"192.0.2.10", "2001:db8::10"}, ""},
      {"mapped address", {Kind::addresses, {"::ffff:192.0.2.1"}, 300}, {"::ffff:192.0.2.1"}, ""},
      {"usable among loopback", {Kind::addresses, {"127.0.0.1", "192.0.2.11"}, 300}, {"192.0.2.11"}, ""},
      {"only loopback: fallback, quietly", {Kind::addresses, {"127.0.0.1", "::1"}, 300}, {"192.0.2.99"}, ""},
      {"mapped loopback: fallback", {Kind::addresses, {"::ffff:127.0.0.1"}, 300}, {"192.0.2.99"}, ""},
      {"server failure",
       {Kind::server_failure, {}, 0},
       {"192.0.2.99"},
       "DNS for cloudcode-pa.googleapis.com failed: Could not contact DNS servers\n"},
      {"no such name",
       {Kind::no_such_name, {}, 0},
       {"192.0.2.99"},
       "DNS for cloudcode-pa.googleapis.com failed: Domain name not found\n"},
      {"no answer at all",
       {Kind::silent, {}, 0},
       {"192.0.2.99"},
       "DNS for cloudcode-pa.googleapis.com failed: Timeout while contacting DNS servers\n"},
  };
  for (const auto& c : cases) {
    Dns dns;
    dns.server.set(kHost, c.dns);
    test::StderrCapture capture;
    Answer got = resolve(*dns.resolver, kHost);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(texts(*got), c.expected) << c.name;
    std::string text = capture.text();
    if (c.log.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_TRUE(text.ends_with(" " + c.log)) << c.name << ": " << text;
    }
    EXPECT_GE(dns.server.questions(kHost), 1) << c.name;
  }
}

TEST(GoogleLookup, TheHostsFileIsNeverAsked) {
  // A name of this computer's hosts file: the name server alone decides.
  std::string listed;
  std::istringstream hosts(test::read_text("/etc/hosts"));
  for (std::string line; listed.empty() && std::getline(hosts, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(words >> address)) continue;
    while (listed.empty() && words >> name) {
      if (name != "localhost" && name.find('.') == std::string::npos) listed = name;
    }
  }
  if (listed.empty()) GTEST_SKIP() << "the hosts file names no host to try";
  Dns dns;
  dns.server.set(listed, {DnsResponder::Answer::Kind::addresses, {"192.0.2.77"}, 300});
  Answer got = resolve(*dns.resolver, listed);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(texts(*got), std::vector<std::string>{"192.0.2.77"}) << listed;
}

TEST(GoogleLookup, FallbackWithoutUsableAddressNamesTheAskedHost) {
  struct Case {
    std::string fallback;
    std::string error_start;
  } cases[] = {
      {"localhost", "no address for cloudcode-pa.googleapis.com"},
      {"127.0.0.9", "no address for cloudcode-pa.googleapis.com"},
      {"nonexistent.invalid", ""},  // the system's own text
  };
  for (const auto& c : cases) {
    Dns dns(c.fallback);
    dns.server.set(kHost, {DnsResponder::Answer::Kind::addresses, {"127.0.0.1"}, 300});
    Answer got = resolve(*dns.resolver, kHost);
    ASSERT_FALSE(got) << c.fallback;
    if (!c.error_start.empty()) {
      EXPECT_EQ(got.error(), c.error_start);
    } else {
      EXPECT_EQ(got.error().find("cloudcode"), std::string::npos) << got.error();
      EXPECT_FALSE(got.error().empty());
    }
  }
}

TEST(GoogleLookup, AnswersAreKeptForTheirTimeToLive) {
  struct Case {
    std::uint32_t ttl;
    int questions_after_two_lookups;  // A and AAAA per lookup
  } cases[] = {{300, 2}, {0, 4}};
  for (const auto& c : cases) {
    Dns dns;
    dns.server.set(kHost, {DnsResponder::Answer::Kind::addresses, {"192.0.2.10", "2001:db8::10"}, c.ttl});
    ASSERT_TRUE(resolve(*dns.resolver, kHost));
    ASSERT_TRUE(resolve(*dns.resolver, kHost));
    EXPECT_EQ(dns.server.questions(kHost), c.questions_after_two_lookups) << c.ttl;
  }
}

TEST(GoogleLookup, WithoutSettingsEveryLookupGoesToTheFallback) {
  test::TempDir dir;
  test::StderrCapture capture;
  auto resolver = build_google_resolver(
      ResolverOptions{.resolv_conf = dir / "none", .dns_port = 53, .fallback_host = "192.0.2.98"});
  for (int i = 0; i < 2; ++i) {
    Answer got = resolve(*resolver, kHost);
    ASSERT_TRUE(got);
    EXPECT_EQ(texts(*got), std::vector<std::string>{"192.0.2.98"});
  }
  // One line at start-up and none per lookup.
  std::string text = capture.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}
