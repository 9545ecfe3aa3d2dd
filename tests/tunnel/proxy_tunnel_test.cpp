// The whole tunnel through real proxies: microsocks (SOCKS5 with a user and password, the
// name resolved here or by the proxy) and tinyproxy (HTTP CONNECT with basic
// authentication), to the fake tunnel server over TLS. The server is named by this
// computer's host name, which is not a loopback literal, so the proxy is used.
#include <gtest/gtest.h>

#include <netdb.h>

#include "proxy_process.hpp"
#include "support/temp_home.hpp"
#include "tunnel_run.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using namespace testing;

// This computer's name when it resolves to a loopback address, else nothing.
std::optional<std::string> loopback_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !*name) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  auto* in = reinterpret_cast<sockaddr_in*>(found->ai_addr);
  bool loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  ::freeaddrinfo(found);
  if (!loopback || is_loopback_host(name)) return std::nullopt;
  return std::string(name);
}

// Runs the tunnel through the proxy and serves one request.
void serve_through(const ProxyConfig& proxy, const std::string& host) {
  test::FakeTunnelServer server(test::TunnelServerOptions{.tls = true, .cert_hosts = {host, "127.0.0.1"}});
  test::FakeLocalServer local;
  auto config = config_for(server.origin(), local.url());
  config.proxy = proxy;
  TunnelOptions options;
  options.connection = quick_timings();
  options.connection.ca_file = server.ca_file().string();
  TestRun run(config, options);
  auto peer = server.next_peer();
  ASSERT_TRUE(peer) << proxy_display(proxy);
  ASSERT_TRUE(peer->next_text());
  peer->send_frame({1, OpenHead{"GET", "/v1/models", {}, std::nullopt}});
  peer->send_frame({1, RequestEnd{}});
  auto head = peer->next_frame();
  ASSERT_TRUE(head) << proxy_display(proxy);
  EXPECT_EQ(std::get<ResponseHead>(head->payload).status, 200);
  EXPECT_EQ(run.status().state, TunnelState::online);
}

TEST(TunnelThroughProxy, Microsocks) {
  auto program = find_program("microsocks");
  if (!program) GTEST_SKIP() << "microsocks is not installed";
  auto host = loopback_host_name();
  if (!host) GTEST_SKIP() << "this computer's name does not resolve to a loopback address";
  test::TempDir dir;
  int port = unused_port();
  ProxyProcess proxy({*program, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
                     dir / "microsocks.log", port);
  ASSERT_TRUE(proxy.ready()) << test::read_text(dir / "microsocks.log");
  for (auto kind : {ProxyKind::socks5, ProxyKind::socks5h}) {
    serve_through(ProxyConfig{kind, "127.0.0.1", static_cast<std::uint16_t>(port), "alice", "s3cret"}, *host);
  }
}

TEST(TunnelThroughProxy, Tinyproxy) {
  auto program = find_program("tinyproxy");
  if (!program) GTEST_SKIP() << "tinyproxy is not installed";
  auto host = loopback_host_name();
  if (!host) GTEST_SKIP() << "this computer's name does not resolve to a loopback address";
  test::TempDir dir;
  int port = unused_port();
  test::write_text(dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                               "\nListen 127.0.0.1\nAllow 127.0.0.1\nBasicAuth bob pw123\n"
                                               "MaxClients 16\nLogLevel Info\n");
  ProxyProcess proxy({*program, "-d", "-c", (dir / "tinyproxy.conf").string()}, dir / "tinyproxy.log", port);
  ASSERT_TRUE(proxy.ready()) << test::read_text(dir / "tinyproxy.log");
  serve_through(ProxyConfig{ProxyKind::http, "127.0.0.1", static_cast<std::uint16_t>(port), "bob", "pw123"}, *host);
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
