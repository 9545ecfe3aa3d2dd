// The relay executable itself on port 443, each test in a private network and mount
// namespace of its own (loopback up, its own resolv.conf and hosts file), with the real
// clients. Needs root; skipped with the reason where the namespace cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <sched.h>

#include <cstring>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "antigravity/ca.hpp"
#include "antigravity/relay/resolver.hpp"
#include "antigravity/relay/tls.hpp"
#include "antigravity/relay_files.hpp"
#include "relay_harness.hpp"
#include "support/child.hpp"
#include "support/dns_responder.hpp"
#include "support/fake_google.hpp"
#include "support/fake_service.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;
using test::quoted;
using test::run_command;

namespace {

std::string g_no_namespace;  // why the namespace could not be made; empty when it was

// Runs before any thread exists: a namespace is a property of one thread.
void enter_private_network() {
  if (::geteuid() != 0) {
    g_no_namespace = "needs root for a private network namespace";
    return;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    g_no_namespace = std::string("cannot make a private namespace: ") + std::strerror(errno);
    return;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_no_namespace = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) g_no_namespace = "cannot bring the loopback interface up";
}

const std::string kDaily(kDailyCloudCodeHost);
const std::string kCloud(kCloudCodeHost);

// The relay executable, stopped when the test ends.
class RelayProcess {
 public:
  RelayProcess(const fs::path& data_home, const fs::path& stderr_file, std::vector<std::string> extra = {},
               std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> names{"XDG_DATA_HOME"}, added{"XDG_DATA_HOME=" + data_home.string()};
    for (const auto& [name, value] : env) {
      names.push_back(name);
      added.push_back(name + "=" + value);
    }
    auto vars = test::environment_with(names, added);
    std::vector<std::string> args{TVA_EXE, "--antigravity-relay"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto argv = test::null_terminated(args), envp = test::null_terminated(vars);
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::execve(TVA_EXE, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  // A figure of /proc/{pid}/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
  long memory_kib(const std::string& field) const {
    std::string text = test::read_text(fs::path("/proc") / std::to_string(pid_) / "status");
    std::size_t at = text.find("\n" + field + ":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + field.size() + 2);
  }
  bool running() const {
    int st = 0;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// One test's namespace: its resolv.conf and hosts file, a name server on port 53, and a
// data folder for the relay.
class RelayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_no_namespace.empty()) GTEST_SKIP() << g_no_namespace;
    write_resolv_conf("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    test::write_text(dir_ / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + kDaily + " " + kCloud + "\n::1 " + kDaily +
                                         " " + kCloud + "\n");
    bind_over(dir_ / "resolv.conf", "/etc/resolv.conf");
    bind_over(dir_ / "hosts", "/etc/hosts");
    dns_ = std::make_unique<test::DnsResponder>(53);
  }
  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  void write_resolv_conf(const std::string& text) { test::write_text(dir_ / "resolv.conf", text); }

  void bind_over(const fs::path& source, const fs::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind " << target << ": " << std::strerror(errno);
    }
    mounted_.push_back(target);
  }

  fs::path folder() const { return dir_ / "data" / "com.tolvara.connect" / "antigravity"; }
  fs::path data_home() const { return dir_ / "data"; }
  fs::path stderr_file() const { return dir_ / "stderr"; }

  // Waits (at most 60 s) until relay-state.json says `listening`; a listening relay has also
  // finished its start-up lines, which it writes just after the state file.
  std::optional<RelayState> state_when(bool listening) {
    for (int i = 0; i < 6000; ++i) {
      auto state = load_relay_state(folder());
      bool logged = !listening || test::read_text(stderr_file()).find(" is listening\n") != std::string::npos;
      if (state && state->listening == listening && logged) return state;
      ::usleep(10'000);
    }
    return std::nullopt;
  }

  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    std::string text = test::read_text(stderr_file());
    std::regex line(R"((\d{4,}-\d\d-\d\d \d{1,2}:\d\d:\d\d\.\d{1,9} \+00:00:00) (.*))");
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      std::smatch m;
      std::string one = text.substr(at, nl - at);
      EXPECT_TRUE(std::regex_match(one, m, line)) << one;
      out.push_back(m.size() > 2 ? m[2].str() : one);
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  std::string curl(const std::string& options) const {
    return "curl -sS --max-time 30 --noproxy '*' --cacert " + quoted(folder() / "ca.pem") + " " + options + " ";
  }

  test::TempDir dir_;
  std::vector<fs::path> mounted_;
  std::unique_ptr<test::DnsResponder> dns_;
};

std::string status_url(const std::string& host) { return "https://" + host + "/tolvara-connect/relay"; }

}  // namespace

TEST_F(RelayProcessTest, StartsOnPort443AndServesRealClients) {
  RelayProcess relay(data_home(), stderr_file(), {"--stray-option"});
  auto state = state_when(true);
  ASSERT_TRUE(state) << test::read_text(stderr_file());
  EXPECT_EQ(state->error, std::nullopt);
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"AGY_CA_CERT not set: this computer's system is not supported yet",
                                      "TOLVARA Connect 1.3.9 relay for " + kDaily + ", " + kCloud + " is listening"}));

  for (std::string protocol : {"--http2", "--http1.1"}) {
    for (std::string pin : {std::string(), "--resolve " + kDaily + ":443:[::1]"}) {
      auto run = run_command(curl(protocol + " " + pin + " -w '\n%{http_version}'") + status_url(kDaily));
      EXPECT_EQ(run.status, 0) << protocol << pin << run.output;
      EXPECT_TRUE(run.output.starts_with(R"({"relay":"tolvara-connect","version":"1.3.9",)")) << run.output;
      EXPECT_TRUE(run.output.ends_with(protocol == "--http2" ? "\n2" : "\n1.1")) << run.output;
    }
  }

  auto frames = run_command("timeout 30 nghttp -nv " + status_url(kCloud));
  for (std::string setting :
       {"SETTINGS_MAX_CONCURRENT_STREAMS(0x03):200", "SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576",
        "SETTINGS_MAX_FRAME_SIZE(0x05):16384", "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384", ":status: 200"}) {
    EXPECT_NE(frames.output.find(setting), std::string::npos) << setting << "\n" << frames.output;
  }

  for (std::string at : {"127.0.0.1:443", "[::1]:443"}) {
    auto run = run_command("timeout 30 openssl s_client -connect " + at +
                           " -servername DAILY-CLOUDCODE-PA.GOOGLEAPIS.COM -alpn h2,http/1.1 -CAfile " +
                           quoted(folder() / "ca.pem") + " -verify_return_error </dev/null");
    EXPECT_NE(run.output.find("ALPN protocol: h2"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Verify return code: 0 (ok)"), std::string::npos) << run.output;
  }

  // Another user of this computer is refused before TLS starts.
  auto other =
      run_command("setpriv --reuid=65534 --regid=65534 --clear-groups curl -sS -k --max-time 30 " + status_url(kDaily));
  EXPECT_NE(other.status, 0) << other.output;
  EXPECT_EQ(other.output.find("tolvara-connect"), std::string::npos) << other.output;
  EXPECT_TRUE(relay.running());
}

TEST_F(RelayProcessTest, WithoutIpv6TheRelayServesOnIpv4Alone) {
  test::write_text("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1\n");
  RelayProcess relay(data_home(), stderr_file());
  ASSERT_TRUE(state_when(true)) << test::read_text(stderr_file());
  auto messages = log_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "no IPv6 listener: Cannot assign requested address");
  EXPECT_EQ(run_command(curl("--http2") + status_url(kDaily)).status, 0);
  test::write_text("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "0\n");
}

TEST_F(RelayProcessTest, TakenPortIsReportedAtOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  RelayProcess relay(data_home(), stderr_file());
  auto state = state_when(false);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->error, "port 443 on this computer is taken by another program");
  EXPECT_TRUE(relay.running());  // it ends only a minute later
  ::close(fd);
}

TEST_F(RelayProcessTest, ResolvConfWithoutNameServerMeansTheFallback) {
  write_resolv_conf("search example.org\n");
  RelayProcess relay(data_home(), stderr_file());
  ASSERT_TRUE(state_when(true)) << test::read_text(stderr_file());
  auto messages = log_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "system DNS settings unreadable, using the fallback: no name server is configured");
}

TEST_F(RelayProcessTest, GoogleNamesComeFromDnsWhileTheHostsFilePointsHere) {
  // The production settings: /etc/resolv.conf and port 53.
  dns_->set(kCloud, {test::DnsResponder::Answer::Kind::addresses, {"192.0.2.1"}, 300});
  auto resolver = build_google_resolver();
  ASSERT_TRUE(resolver->has_dns());
  asio::io_context ctx;
  std::expected<Addresses, std::string> got;
  asio::co_spawn(ctx, resolve_google(*resolver, kCloud),
                 [&got](std::exception_ptr, std::expected<Addresses, std::string> a) { got = std::move(a); });
  ctx.run();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().address().to_string(), "192.0.2.1");
}

TEST_F(RelayProcessTest, RenewalIntoAReadOnlyFolderKeepsTheOldCertificate) {
  fs::path relay_folder = dir_ / "relay";
  ASSERT_TRUE(ensure_ca(relay_folder, std::chrono::system_clock::now(), false));
  auto key = load_server_cert(relay_folder);
  ASSERT_TRUE(key);
  Leaf leaf(*key, redirected_hosts());
  auto record = load_ca_info(relay_folder);
  ASSERT_TRUE(record);

  bind_over(relay_folder, relay_folder);
  ASSERT_EQ(::mount(nullptr, relay_folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  test::StderrCapture capture;
  renew_once(
      relay_folder, leaf,
      std::chrono::system_clock::time_point(std::chrono::seconds(record->leaf_not_after)) - std::chrono::days(1));
  std::string text = capture.text();
  EXPECT_NE(text.find(" certificate renewal failed: file: Read-only file system\n"), std::string::npos) << text;
  EXPECT_EQ(leaf.choose(kDailyCloudCodeHost), *key);
}

TEST_F(RelayProcessTest, TurnsReachTheServiceAndEverythingElseGoogle) {
  // Google at an address of the namespace that the relay's own DNS names; the relay trusts
  // its test authority through OpenSSL's usual variable.
  ASSERT_EQ(run_command("ip addr add 192.0.2.1/32 dev lo").status, 0);
  fs::path google_folder = dir_ / "google";
  ASSERT_TRUE(ensure_ca(google_folder, std::chrono::system_clock::now(), false));
  test::FakeGoogle google(google_folder / "server.pem", google_folder / "server.key", "192.0.2.1", 443);
  test::FakeService service;
  for (const auto& host : {kDaily, kCloud}) {
    dns_->set(host, {test::DnsResponder::Answer::Kind::addresses, {"192.0.2.1"}, 300});
  }
  google.service().on("GET", "/v1internal:loadCodeAssist",
                      test::Answer::text(200, R"({"tier":"free"})", "application/json"));
  service.on("POST", "/v1/code-assist/streamGenerateContent",
             test::Answer::event_stream({test::sse_event(R"({"n":1})"), test::sse_event(R"({"n":2})")}));

  RelayProcess relay(data_home(), stderr_file(), {}, {{"SSL_CERT_FILE", (google_folder / "ca.pem").string()}});
  ASSERT_TRUE(state_when(true)) << test::read_text(stderr_file());
  RelayConfig config;
  config.api_url = service.origin();
  config.key_secret = "sk-test-secret";
  config.models = {{"gemini-3-pro-high", "acme/m2"}};
  ASSERT_TRUE(save_relay_config(config, folder()));

  auto passed = run_command(curl("--http2") + "'https://" + kCloud + "/v1internal:loadCodeAssist?a=1'");
  EXPECT_EQ(passed.status, 0) << passed.output;
  EXPECT_EQ(passed.output, R"({"tier":"free"})");
  auto at_google = google.service().requests();
  ASSERT_EQ(at_google.size(), 1u);
  EXPECT_EQ(at_google[0].header("host"), kCloud);
  EXPECT_EQ(at_google[0].query, "a=1");

  test::write_text(dir_ / "turn", R"({"model":"gemini-3-pro-high","request":{"contents":[]}})");
  auto turn = run_command(curl("--http1.1 --data-binary @" + quoted(dir_ / "turn")) + "'https://" + kDaily +
                          "/v1internal:streamGenerateContent?alt=sse'");
  EXPECT_EQ(turn.status, 0) << turn.output;
  EXPECT_EQ(turn.output, test::sse_event(R"({"n":1})") + test::sse_event(R"({"n":2})"));
  auto at_service = service.requests();
  ASSERT_EQ(at_service.size(), 1u);
  EXPECT_EQ(at_service[0].header("authorization"), "Bearer sk-test-secret");
  EXPECT_EQ(json::compact(at_service[0].json_body()), R"({"model":"acme/m2","request":{"contents":[]}})");
  EXPECT_TRUE(relay.running());
}

TEST_F(RelayProcessTest, PooledConnectionOnAPathThatWentAwayStillGetsAnAnswer) {
  // Google at an address of this namespace; the relay, run in this process, keeps its
  // connection to it for the next request. The bound on unacknowledged bytes is short here
  // so that the test is quick; the relay's own is 20 seconds.
  ASSERT_EQ(run_command("ip addr add 192.0.2.1/32 dev lo").status, 0);
  fs::path google_folder = dir_ / "google";
  ASSERT_TRUE(ensure_ca(google_folder, std::chrono::system_clock::now(), false));
  test::FakeGoogle google(google_folder / "server.pem", google_folder / "server.key", "192.0.2.1", 443);
  test::Answer tier = test::Answer::text(200, R"({"tier":"free"})", "application/json");
  tier.keep_alive = true;
  google.service().on("GET", "/v1internal:loadCodeAssist", tier);

  RelayOptions options;
  options.folder = dir_ / "relay";
  options.google.lookup = [](const std::string&) -> Task<std::expected<Addresses, std::string>> {
    co_return Addresses{asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0)};
  };
  options.google.ca_file = google_folder / "ca.pem";
  options.google.unacknowledged_limit = std::chrono::seconds(2);
  options.google.keepalive_idle = std::chrono::seconds(1);
  options.google.keepalive_interval = std::chrono::seconds(1);
  test::RelayHarness relay(std::move(options));
  ASSERT_TRUE(relay.listening());
  // Real curl as Antigravity; 30 seconds at most for each answer.
  auto get = [&relay] {
    return run_command(relay.curl() + "--max-time 30 -w '\n%{http_code}' " +
                       quoted(fs::path(relay.url("/v1internal:loadCodeAssist"))));
  };

  auto first = get();
  ASSERT_EQ(first.output, "{\"tier\":\"free\"}\n200");
  ASSERT_EQ(google.connections(), 1);

  // The network goes away: the pooled connection's request can never leave this computer.
  ASSERT_EQ(run_command("ip addr del 192.0.2.1/32 dev lo").status, 0);
  auto while_down = get();
  EXPECT_EQ(while_down.status, 0) << while_down.output;
  EXPECT_EQ(while_down.output,
            R"({"error":{"code":502,"message":"TOLVARA Connect could not reach Google: cannot connect: Network is )"
            R"(unreachable","status":"UNAVAILABLE"}})"
            "\n502");

  ASSERT_EQ(run_command("ip addr add 192.0.2.1/32 dev lo").status, 0);
  auto back = get();
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(back.output, "{\"tier\":\"free\"}\n200");
  EXPECT_EQ(google.service().count("GET", "/v1internal:loadCodeAssist"), 2u);
}

namespace {

constexpr std::size_t kLargeTurn = 64u << 20;

// A turn of one long text between `head` and `tail`, `kLargeTurn` bytes in all.
std::string one_text_turn(const std::string& head, const std::string& tail) {
  return head + std::string(kLargeTurn - head.size() - tail.size(), 'w') + tail;
}

const std::string kOneTextHead =
    R"({"model":"gemini-3-pro-high","request":{"contents":[{"role":"user","parts":[{"text":")";
const std::string kOneTextTail = R"("}]}]}})";
// What usually follows the contents of a request: more members, so that the object that
// holds the long text grows several times while it is read.
const std::string kRequestMembers =
    R"("systemInstruction":{"role":"user","parts":[{"text":"You are a coding agent."}]},)"
    R"("tools":[{"functionDeclarations":[{"name":"read_file","parameters":{"type":"OBJECT"}}]}],)"
    R"("generationConfig":{"temperature":0.4,"maxOutputTokens":8192},)"
    R"("safetySettings":[{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}],)"
    R"("toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},"sessionId":"s-1")";
const std::string kManyMembersTail = R"("}]}],)" + kRequestMembers + "}}";
// A bare request (no envelope) whose own members follow the long text.
const std::string kBareHead = R"({"model":"gemini-3-pro-high","contents":[{"role":"user","parts":[{"text":")";
const std::string kBareTail = R"("}]}],)" + kRequestMembers + R"(,"project":"p-1","requestId":"r-1","userAgent":"a"})";
const std::string kServiceHead = R"({"model":"acme/m2","request":{"contents":[{"role":"user","parts":[{"text":")";

// The shapes a large turn comes in, each over one of the protocols.
struct TurnShape {
  std::string name;
  std::string protocol;
  std::string (*make)();
  // What the service gets of the turn; nothing when it goes to Google as it came.
  std::optional<std::string> (*at_service)(const std::string& turn);
};

std::optional<std::string> to_google(const std::string&) { return std::nullopt; }

// The turn with its head and tail replaced.
std::optional<std::string> rewritten(const std::string& turn, const std::string& head, const std::string& tail,
                                     const std::string& new_head, const std::string& new_tail) {
  return new_head + turn.substr(head.size(), turn.size() - head.size() - tail.size()) + new_tail;
}

const TurnShape kTurnShapes[] = {
    // Many parts of 64 KiB, as a long conversation, on a model of Google's.
    {"parts", "--http2",
     [] {
       std::string turn = R"({"model":"gemini-3-flash","request":{"contents":[{"role":"user","parts":[)";
       const std::string part = R"({"text":")" + std::string((64u << 10) - 12, 'w') + R"("})";
       while (turn.size() < kLargeTurn) turn += (turn.back() == '[' ? "" : ",") + part;
       return turn + "]}]}}";
     },
     to_google},
    // One long text, on a model mapped to the service.
    {"one_text", "--http1.1", [] { return one_text_turn(kOneTextHead, kOneTextTail); },
     [](const std::string& turn) { return rewritten(turn, kOneTextHead, kOneTextTail, kServiceHead, kOneTextTail); }},
    // One long text in the contents, then six more members of the request.
    {"many_members", "--http2", [] { return one_text_turn(kOneTextHead, kManyMembersTail); },
     [](const std::string& turn) {
       return rewritten(turn, kOneTextHead, kManyMembersTail, kServiceHead, kManyMembersTail);
     }},
    // The same without the envelope: the turn's own object holds the text and ten more members.
    {"bare_many_members", "--http1.1", [] { return one_text_turn(kBareHead, kBareTail); },
     [](const std::string& turn) {
       return rewritten(turn, kBareHead, kBareTail, kServiceHead, R"("}]}],)" + kRequestMembers + "}}");
     }},
    // Blanks: no JSON.
    {"blanks", "--http2", [] { return std::string(kLargeTurn, ' '); }, to_google},
};

void PrintTo(const TurnShape& shape, std::ostream* out) { *out << shape.name; }

class LargeTurn : public RelayProcessTest, public ::testing::WithParamInterface<TurnShape> {};

}  // namespace

TEST_P(LargeTurn, CostsAtMostTwiceItsSize) {
  const TurnShape& shape = GetParam();
  std::vector<std::pair<std::string, std::string>> env;
  // The turn's bytes once and, for a turn that is read, its parsed form once.
  long limit_mib = 2 * 64 + 32;
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer holds freed memory back unless told not to, and shadows what is
  // used with an eighth more.
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  limit_mib = limit_mib * 9 / 8 + 16;
#endif
  ASSERT_EQ(run_command("ip addr add 192.0.2.1/32 dev lo").status, 0);
  fs::path google_folder = dir_ / "google";
  ASSERT_TRUE(ensure_ca(google_folder, std::chrono::system_clock::now(), false));
  test::FakeGoogle google(google_folder / "server.pem", google_folder / "server.key", "192.0.2.1", 443);
  test::FakeService service;
  dns_->set(kDaily, {test::DnsResponder::Answer::Kind::addresses, {"192.0.2.1"}, 300});
  google.service().on("POST", "/v1internal:generateContent", test::Answer::text(200, "{}", "application/json"));
  service.on("POST", "/v1/code-assist/generateContent", test::Answer::text(200, "{}", "application/json"));
  env.emplace_back("SSL_CERT_FILE", (google_folder / "ca.pem").string());
  RelayProcess relay(data_home(), stderr_file(), {}, env);
  ASSERT_TRUE(state_when(true)) << test::read_text(stderr_file());
  RelayConfig config;
  config.api_url = service.origin();
  config.key_secret = "sk-test-secret";
  config.models = {{"gemini-3-pro-high", "acme/m2"}};
  ASSERT_TRUE(save_relay_config(config, folder()));

  std::string turn = shape.make();
  test::write_text(dir_ / "turn", turn);
  long before = relay.memory_kib("VmRSS");
  ASSERT_GT(before, 0);
  auto run = run_command(curl("--max-time 280 " + shape.protocol + " -o /dev/null -w '%{http_code}' --data-binary @" +
                              quoted(dir_ / "turn")) +
                         "'https://" + kDaily + "/v1internal:generateContent'");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "200");
  long grown_mib = (relay.memory_kib("VmHWM") - before) >> 10;
  EXPECT_LT(grown_mib, limit_mib);
  std::printf("the relay grew by %ld MiB\n", grown_mib);

  auto at_google = google.service().requests();
  auto at_service = service.requests();
  auto expected = shape.at_service(turn);
  ASSERT_EQ(at_google.size(), expected ? 0u : 1u);
  ASSERT_EQ(at_service.size(), expected ? 1u : 0u);
  if (expected) {
    EXPECT_TRUE(at_service[0].body == *expected) << "the service got another body";
  } else {
    EXPECT_TRUE(at_google[0].body == turn) << "Google got another body";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LargeTurn, ::testing::ValuesIn(kTurnShapes),
                         [](const ::testing::TestParamInfo<TurnShape>& info) { return info.param.name; });

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  enter_private_network();
  return RUN_ALL_TESTS();
}
