// The tunnel's stream through real proxies: microsocks (SOCKS5 with a user and password)
// and tinyproxy (HTTP CONNECT with basic authentication), each started on a free port of
// 127.0.0.1 by the test and stopped by it. Skipped when the program is not installed.
#include "proxy_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "connect_util.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace tolvara::supplier_tunnel {
namespace {

using namespace testing;
using test::LoopbackServer;

TEST(RealProxy, MicrosocksWithUserAndPassword) {
  auto program = find_program("microsocks");
  if (!program) GTEST_SKIP() << "microsocks is not installed";
  test::TempDir dir;
  int port = unused_port();
  ProxyProcess proxy({*program, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
                     dir / "microsocks.log", port);
  ASSERT_TRUE(proxy.ready()) << test::read_text(dir / "microsocks.log");

  LoopbackServer target(echo);
  auto target_port = static_cast<std::uint16_t>(target.port());
  auto socks = [&](ProxyKind kind, std::string password) {
    return ProxyConfig{kind, "127.0.0.1", static_cast<std::uint16_t>(port), "alice", std::move(password)};
  };

  auto direct_ip = run_task(open_and_talk("127.0.0.1", target_port, socks(ProxyKind::socks5, "s3cret")));
  ASSERT_TRUE(direct_ip.connected) << direct_ip.error.text;
  EXPECT_EQ(direct_ip.heard, "ping");

  // The proxy resolves the name.
  auto by_name = run_task(open_and_talk("localhost", target_port, socks(ProxyKind::socks5h, "s3cret")));
  ASSERT_TRUE(by_name.connected) << by_name.error.text;
  EXPECT_EQ(by_name.heard, "ping");

  auto refused = run_task(open_and_talk("127.0.0.1", target_port, socks(ProxyKind::socks5, "wrong")));
  EXPECT_FALSE(refused.connected);
  EXPECT_TRUE(refused.error.text.starts_with("proxy: ")) << refused.error.text;
}

TEST(RealProxy, TinyproxyConnectWithBasicAuthentication) {
  auto program = find_program("tinyproxy");
  if (!program) GTEST_SKIP() << "tinyproxy is not installed";
  test::TempDir dir;
  int port = unused_port();
  test::write_text(dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                               "\nListen 127.0.0.1\nAllow 127.0.0.1\nBasicAuth bob pw123\n"
                                               "MaxClients 16\nLogLevel Info\n");
  ProxyProcess proxy({*program, "-d", "-c", (dir / "tinyproxy.conf").string()}, dir / "tinyproxy.log", port);
  ASSERT_TRUE(proxy.ready()) << test::read_text(dir / "tinyproxy.log");

  LoopbackServer target(echo);
  auto target_port = static_cast<std::uint16_t>(target.port());
  ProxyConfig with_auth{ProxyKind::http, "127.0.0.1", static_cast<std::uint16_t>(port), "bob", "pw123"};
  auto talk = run_task(open_and_talk("127.0.0.1", target_port, with_auth));
  ASSERT_TRUE(talk.connected) << talk.error.text << "\n" << test::read_text(dir / "tinyproxy.log");
  EXPECT_EQ(talk.heard, "ping");

  ProxyConfig without_auth{ProxyKind::http, "127.0.0.1", static_cast<std::uint16_t>(port), {}, {}};
  auto refused = run_task(open_and_talk("127.0.0.1", target_port, without_auth));
  EXPECT_EQ(refused.error, (ConnectError{ConnectError::Kind::failed, "proxy refused CONNECT (407)"}));
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
