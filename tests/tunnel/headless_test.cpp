// The headless tunnel mode: its options, its status lines, and the mode as a process
// against the fake tunnel server and the fake local model server.
#include "headless_process.hpp"

#include <gtest/gtest.h>

#include "supplier_tunnel/headless.hpp"
#include "support/fake_local_server.hpp"
#include "support/fake_tunnel_server.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The service's origin the mode falls back to.
constexpr std::string_view kDefaultServer = "https://api.tolvara.test";

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HeadlessOptions, Errors) {
  const std::tuple<std::vector<std::string>, std::map<std::string, std::string>, std::string> cases[] = {
      {{"--token"}, {}, "--token needs a value"},
      {{"--bogus=1"}, {}, "unknown option --bogus"},
      {{"--local-url", "http://127.0.0.1:1"}, {}, "--token is required"},
      {{"--token", "  ", "--local-url", "http://127.0.0.1:1"},
       {{"TVA_TUNNEL_TOKEN", "tvst_env"}},
       "--token is required"},
      {{"--token", "TVST_x", "--local-url", "http://127.0.0.1:1"}, {}, "the token must start with tvst_"},
      {{"--token", "tvst_x"}, {}, "--local-url is required"},
      {{"--token", "tvst_x", "--local-url", "ftp://h"}, {}, "the local address must start with http:// or https://"},
      {{"--token=tvst_x", "--local-url=http://h", "--max-concurrency", "0"}, {}, "--max-concurrency must be 1-64"},
      {{"--token=tvst_x", "--local-url=http://h", "--max-concurrency", "65"}, {}, "--max-concurrency must be 1-64"},
      {{"--token=tvst_x", "--local-url=http://h", "--max-concurrency", "-3"}, {}, "--max-concurrency must be 1-64"},
      {{"--token=tvst_x", "--local-url=http://h", "--max-concurrency", "abc"}, {}, "--max-concurrency must be 1-64"},
      {{"--token=tvst_x", "--local-url=http://h", "--proxy", "ftp://p"},
       {},
       "proxy scheme ftp is not supported (socks5, socks5h, http)"},
      {{"--token=tvst_x", "--local-url=http://h"},
       {{"TVA_TUNNEL_PROXY", "p:1"}},
       "proxy scheme p is not supported (socks5, socks5h, http)"},
  };
  for (const auto& [args, env, error] : cases) {
    auto r = headless_config(args, env_of(env), kDefaultServer);
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(HeadlessOptions, Values) {
  auto r = headless_config({"--local-url=HTTP://127.0.0.1:11434/v1", "--max-concurrency", "+8", "--local-kind",
                            "lmstudio", "--local-key", "  ", "--token", "tvst_b", "--token", "tvst_flag"},
                           env_of({{"TVA_TUNNEL_TOKEN", "tvst_env"},
                                   {"TVA_TUNNEL_LOCAL_KEY", "env-key"},
                                   {"TVA_TUNNEL_SERVER", " http://127.0.0.1:9 "}}),
                           kDefaultServer);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, "tvst_flag");
  EXPECT_EQ(r->local_url, "http://127.0.0.1:11434/");
  EXPECT_EQ(r->local_key, std::nullopt);  // a blank flag does not fall back to the variable
  EXPECT_EQ(r->local_kind, "lmstudio");
  EXPECT_EQ(r->max_concurrency, 8u);
  EXPECT_EQ(r->server, "http://127.0.0.1:9");
  EXPECT_FALSE(r->proxy);

  auto from_env = headless_config({"--local-kind", " ollama"},
                                  env_of({{"TVA_TUNNEL_TOKEN", " tvst_env "},
                                          {"TVA_TUNNEL_LOCAL_URL", "http://localhost:1234"},
                                          {"TVA_TUNNEL_LOCAL_KEY", "k"},
                                          {"TVA_TUNNEL_PROXY", "socks5h://u:p@proxy:1080"}}),
                                  kDefaultServer);
  ASSERT_TRUE(from_env) << from_env.error();
  EXPECT_EQ(from_env->token, "tvst_env");
  EXPECT_EQ(from_env->local_key, "k");
  EXPECT_EQ(from_env->local_kind, "custom");
  EXPECT_EQ(from_env->max_concurrency, 8u);
  EXPECT_EQ(from_env->server, kDefaultServer);
  ASSERT_TRUE(from_env->proxy);
  EXPECT_EQ(proxy_display(*from_env->proxy), "socks5h://u@proxy:1080");
}

TEST(HeadlessStatusLines, OnlyChangesArePrinted) {
  HeadlessPrinter printer;
  TunnelStatus s;
  EXPECT_EQ(printer.line(s), "Connecting");
  EXPECT_EQ(printer.line(s), std::nullopt);
  s.state = TunnelState::online;
  s.max_concurrency = 8;
  EXPECT_EQ(printer.line(s), "online: ? (?), 8 at once");
  s.in_flight = 3;
  EXPECT_EQ(printer.line(s), std::nullopt);
  s.state = TunnelState::waiting;
  s.last_error = LastError{"closed", "the connection closed", 100};
  EXPECT_EQ(printer.line(s), "Waiting: the connection closed (closed)");
  EXPECT_EQ(printer.line(s), std::nullopt);
  s.last_error->at = 101;  // the same text, later
  EXPECT_EQ(printer.line(s), "Waiting: the connection closed (closed)");
  s.state = TunnelState::online;
  s.source_name = "Desk";
  s.protocol = "google";
  EXPECT_EQ(printer.line(s), "online: Desk (google), 8 at once");
}

TEST(HeadlessProcess, HelpAndOptionErrors) {
  test::TempDir dir;
  // The program's own default: the built-in origin.
  const std::string usage = headless_usage(TVA_API_ORIGIN);
  // The token and the local key are shown as variables, never as arguments of the command.
  EXPECT_TRUE(usage.starts_with("TVA_TUNNEL_TOKEN=tvst_... [TVA_TUNNEL_LOCAL_KEY=KEY] \\\n"
                                "  tolvara-connect --supplier-tunnel --local-url"))
      << usage;
  const std::string command = usage.substr(0, usage.find("\n\n"));
  EXPECT_EQ(command.find("--token"), std::string::npos) << command;
  EXPECT_EQ(command.find("--local-key"), std::string::npos) << command;
  {
    HeadlessProcess p({"--bogus", "-h"}, {}, dir.path());
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.out(), usage + "\n");
  }
  {
    HeadlessProcess p({"--local-url", "http://127.0.0.1:1", "--token"}, {{"TVA_TUNNEL_TOKEN", "tvst_secret"}},
                      dir.path());
    EXPECT_EQ(p.wait_exit(), 2);
    EXPECT_EQ(p.err(), "--token needs a value\n\n" + usage + "\n");
    EXPECT_EQ(p.out(), "");
  }
}

TEST(HeadlessProcess, ServesUntilCtrlC) {
  test::TempDir dir;
  test::FakeTunnelServer server;
  test::FakeLocalServer local;
  const std::string token = "tvst_s3cret-token", key = "local-k3y";
  HeadlessProcess p({"--server", server.origin(), "--local-url", local.url() + "/ignored", "--proxy",
                     "socks5h://user:pr0xy-pw@127.0.0.1:1"},
                    {{"TVA_TUNNEL_TOKEN", token}, {"TVA_TUNNEL_LOCAL_KEY", key}}, dir.path());
  auto peer = server.next_peer(60s);
  ASSERT_TRUE(peer) << p.err();
  ASSERT_TRUE(p.wait_for_err("online: Desk (openai_chat), 8 at once\n")) << p.err();
  peer->send_frame({1, OpenHead{"GET", "/v1/models", {}, std::nullopt}});
  peer->send_frame({1, RequestEnd{}});
  auto head = peer->next_frame();
  ASSERT_TRUE(head);
  EXPECT_EQ(std::get<ResponseHead>(head->payload).status, 200);
  EXPECT_EQ(local.requests().at(0).header("authorization"), "Bearer " + key);

  p.interrupt();
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  const std::string err = p.err();
  // The proxy is not used for a server on this computer, and shown without its password.
  EXPECT_TRUE(err.starts_with("TOLVARA Connect 1.3.9 supplier tunnel: " + server.origin() + " -> " + local.url() +
                              " via socks5h://user@127.0.0.1:1\n"))
      << err;
  EXPECT_NE(err.find("\nConnecting\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\nStopped\n")) << err;
  for (const auto& secret : {token, key, std::string("pr0xy-pw")}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(p.out().find(secret), std::string::npos) << secret;
  }
}

// A service manager's stop and a closed terminal end the run as Ctrl-C does: the service
// gets the close message and the status is Ctrl-C's.
TEST(HeadlessProcess, TerminationAndHangUpEndAsCtrlC) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    test::TempDir dir;
    test::FakeTunnelServer server;
    HeadlessProcess p({"--server", server.origin(), "--local-url", "http://127.0.0.1:1", "--token", "tvst_x"}, {},
                      dir.path());
    auto peer = server.next_peer(60s);
    ASSERT_TRUE(peer) << p.err();
    ASSERT_TRUE(p.wait_for_err("online: Desk (openai_chat), 8 at once\n")) << p.err();
    ::kill(p.pid(), sig);
    std::optional<test::PeerMessage> closing;
    do {
      closing = peer->next(30s);
    } while (closing && closing->kind != test::PeerMessage::Kind::closed);
    ASSERT_TRUE(closing) << p.err();
    EXPECT_EQ(closing->code, 1000);
    EXPECT_EQ(closing->data, "stopped");
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_TRUE(p.err().ends_with("\nStopped\n")) << p.err();
  }
}

// A second interrupt, termination or hang-up ends the process at once, by that signal. The
// first one's orderly end is held here: the service took the connection but never sends its
// welcome, and the stop waits for the connection to come up (as long as the welcome's limit)
// before it closes it. Ended by the signal, the process skipped that wait and the orderly
// end's status and last line.
TEST(HeadlessProcess, ASecondSignalEndsItAtOnce) {
  const std::pair<int, int> cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGHUP}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    test::TempDir dir;
    test::FakeTunnelServer server(test::TunnelServerOptions{.welcome = std::nullopt});
    HeadlessProcess p({"--server", server.origin(), "--local-url", "http://127.0.0.1:1", "--token", "tvst_x"}, {},
                      dir.path());
    auto peer = server.next_peer(60s);
    ASSERT_TRUE(peer) << p.err();
    ASSERT_TRUE(peer->next_text(60s)) << p.err();  // the hello: the program waits for the welcome
    p.signal_first_thread(first);
    ASSERT_TRUE(test::eventually([&] { return !p.signal_pending(first); })) << p.err();
    EXPECT_TRUE(p.running()) << "the first signal's end waits for the connection";
    p.signal_first_thread(second);
    EXPECT_EQ(p.wait_exit(), 128 + second) << p.err();
    EXPECT_EQ(p.err().find("Stopped"), std::string::npos) << p.err();
  }
}

TEST(HeadlessProcess, ServiceStopsTheSource) {
  test::TempDir dir;
  test::FakeTunnelServer server;
  HeadlessProcess p(
      {"--server", server.origin(), "--local-url", "http://127.0.0.1:1", "--token", "tvst_x", "--max-concurrency=3"},
      {}, dir.path());
  auto peer = server.next_peer(60s);
  ASSERT_TRUE(peer) << p.err();
  ASSERT_TRUE(p.wait_for_err("online: Desk (openai_chat), 3 at once\n")) << p.err();
  peer->close(4001, "token rotated");
  EXPECT_EQ(p.wait_exit(), 3) << p.err();
  EXPECT_TRUE(p.err().ends_with("\nRejected: token rotated (token_rotated)\nstopped: token rotated (token_rotated)\n"))
      << p.err();
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
