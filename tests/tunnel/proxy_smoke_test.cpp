// The tunnel's stream through real proxies: microsocks (SOCKS5 with a user and password)
// and tinyproxy (HTTP CONNECT with basic authentication), each started on a free port of
// 127.0.0.1 by the test and stopped by it. Skipped when the program is not installed.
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

std::optional<std::string> find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A proxy program run in the foreground, its output in a log file, stopped by its id.
class ProxyProcess {
 public:
  ProxyProcess(const std::vector<std::string>& argv, const std::filesystem::path& log, int port) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !ready_; ++i) {
      if (accepts_connections(port))
        ready_ = true;
      else
        std::this_thread::sleep_for(10ms);
    }
  }

  ~ProxyProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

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
