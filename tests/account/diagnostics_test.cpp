#include "account/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "command_fixture.hpp"
#include "platform/machine.hpp"
#include "platform/text.hpp"
#include "tools/environment.hpp"
#include "tools/setup_runner.hpp"

namespace tolvara::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Connection = account::ToolReport::Connection;

constexpr const char* kDiagnosticsPath = "/api/v1/connect-app/diagnostics";
const std::string kReportKeyId = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
// A key of the service's form: its first 26 characters are the part shown everywhere.
const std::string kKeyShown = "tv-0123456789abcdef-abc123";
const std::string kKeyTail = "-00112233445566778899aabbccddeeff";
const std::string kReportKey = kKeyShown + kKeyTail;

class DiagnosticsTest : public CommandTest {
 protected:
  std::string report(const account::DiagnosticsSources& sources) {
    return run(account::diagnostics_report(app, sources));
  }

  void set_session(std::optional<kernel::Session> session) {
    run([](kernel::AppState& s, std::optional<kernel::Session> value) -> Task<void> {
      auto guard = co_await s.session.lock();
      account::set_session(s, *guard, std::move(value));
    }(*state, std::move(session)));
  }

  void set_update(std::string phase, std::optional<std::string> version, std::optional<std::string> error) {
    auto status = state->updater.updater_status.lock();
    *status = kernel::UpdateStatus{};
    status->phase = std::move(phase);
    status->version = std::move(version);
    status->error = std::move(error);
  }

  fs::path log_folder() const { return home.path() / "data" / paths::kIdentifier / "logs"; }
  std::string home_text() const { return home.path().string(); }

  // The log folder is inside the home folder.
  ScopedEnv data_env{"XDG_DATA_HOME", (home.path() / "data").string()};
};

TEST_F(DiagnosticsTest, TheReportLineByLine) {
  const std::string h = home_text();
  std::vector<account::ToolReport> tools = {
      {"claude-code", Connection::tolvara, kKeyShown, std::nullopt, h + "/.local/bin/claude", false,
       h + "/.claude/settings.json", true},
      {"codex", Connection::tolvara, std::nullopt, std::nullopt, "/usr/bin/codex", true, h + "/.codex/config.toml",
       false},
      {"opencode", Connection::other, std::nullopt, "api.example.com", std::nullopt, false, h, false},
      {"kilo", Connection::other, std::nullopt, std::nullopt, std::nullopt, false, h + "x/kilo.json", true},
      {"droid", Connection::none, std::nullopt, std::nullopt, std::nullopt, false, "/etc/droid.json", false},
  };
  const std::string header = "TOLVARA Connect " + std::string(http::kVersion) + " (linux-x64)\n";
  const std::string logs = "Logs: ~/data/" + std::string(paths::kIdentifier) + "/logs\n";

  // Everything known.
  state->persistent_session = false;
  set_update("ready", "1.4.0", std::nullopt);
  state->tray.prefs.lock()->background = true;
  account::DiagnosticsSources sources{.scan =
                                          [&] {
                                            return account::SystemScan{"Debian GNU/Linux 12 (bookworm)", tools};
                                          },
                                      .autostart_enabled = [] { return true; },
                                      .setup_runs = {}};
  EXPECT_EQ(report(sources),
            header +
                "OS: Debian GNU/Linux 12 (bookworm)\n"
                "Server: " +
                account::api_base_url() +
                "\n"
                "Signed in: yes\n"
                "Session kept in the keychain: no\n"
                "Updates: ready 1.4.0\n"
                "Run in the background: on\n"
                "Open at login: on\n"
                "Tools:\n"
                "  claude-code: TOLVARA, key " +
                kKeyShown +
                "; CLI ~/.local/bin/claude; desktop app no; config ~/.claude/settings.json (present)\n"
                "  codex: TOLVARA; CLI /usr/bin/codex; desktop app yes; config ~/.codex/config.toml (missing)\n"
                "  opencode: other (api.example.com); CLI not found; desktop app no; config ~ (missing)\n"
                "  kilo: other; CLI not found; desktop app no; config " +
                h +
                "x/kilo.json (present)\n"
                "  droid: not set up; CLI not found; desktop app no; config /etc/droid.json (missing)\n" +
                logs);

  // Sources that fail, and an update that failed.
  set_session(std::nullopt);
  state->persistent_session = true;
  set_update("error", "1.4.0", "network down");
  state->tray.prefs.lock()->background = false;
  sources = {.scan = []() -> account::SystemScan { throw std::runtime_error("scan failed"); },
             .autostart_enabled = []() -> bool { throw std::runtime_error("no answer"); },
             .setup_runs = {}};
  std::string middle = "Server: " + account::api_base_url() + "\nSigned in: no\nSession kept in the keychain: yes\n";
  EXPECT_EQ(report(sources), header + "OS: linux\n" + middle +
                                 "Updates: error 1.4.0 (network down)\n"
                                 "Run in the background: off\n"
                                 "Open at login: off\n"
                                 "Tools:\n" +
                                 logs);

  // Sources not given, nothing chosen, an idle updater.
  set_update("idle", std::nullopt, std::nullopt);
  state->tray.prefs.lock()->background = std::nullopt;
  EXPECT_EQ(report({}), header + "OS: linux\n" + middle +
                            "Updates: idle\n"
                            "Run in the background: not chosen\n"
                            "Open at login: off\n"
                            "Tools:\n" +
                            logs);
}

TEST_F(DiagnosticsTest, TheCommandReadsTheToolsAndTheSystem) {
  // No tool installed, nothing configured.
  state->services.tool_environment = tools::Environment{
      .env_var = [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
      .find_tool = [](std::string_view) -> std::optional<fs::path> { return std::nullopt; },
  };
  kernel::Reply reply = call("diagnostics");
  ASSERT_TRUE(reply.ok);
  std::string text = reply.value.get<std::string>();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "every line ends with a newline";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 9u + 9u + 1u);
  EXPECT_THAT(lines[1], StartsWith("OS: "));
  EXPECT_NE(lines[1], "OS: linux");  // the system's name was read
  EXPECT_EQ(lines[7], "Open at login: off");
  EXPECT_EQ(lines[8], "Tools:");
  const char* ids[] = {"claude-code", "codex",      "opencode",  "kilo", "droid",
                       "crush",       "gemini-cli", "qwen-code", "aider"};
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    EXPECT_THAT(lines[9 + i],
                StartsWith("  " + std::string(ids[i]) + ": not set up; CLI not found; desktop app no; config ~/"));
    EXPECT_THAT(lines[9 + i], EndsWith(" (missing)"));
  }
  EXPECT_THAT(lines.back(), StartsWith("Logs: ~/data/"));
}

TEST(DiagnosticsRedaction, KeyTokensKeepTheirFirst26Characters) {
  const std::string k26 = kKeyShown;
  const std::string k60 = "tv-" + std::string(57, 'a');
  struct Case {
    std::string text, redacted;
  };
  const Case cases[] = {
      {k26, k26},
      {k26 + "7", k26 + "…"},
      {k60, k26.substr(0, 3) + std::string(23, 'a') + "…"},
      {"key=" + kReportKey + ", again \"" + kReportKey + "\"", "key=" + kKeyShown + "…, again \"" + kKeyShown + "…\""},
      {"é" + kReportKey, "é" + kKeyShown + "…"},
      {kReportKey + "\n" + kReportKey, kKeyShown + "…\n" + kKeyShown + "…"},
      // A prefix that follows a letter, digit, "_" or "-" starts no token.
      {"x" + kReportKey, "x" + kReportKey},
      {"9" + kReportKey, "9" + kReportKey},
      {"_" + kReportKey, "_" + kReportKey},
      {"-" + kReportKey, "-" + kReportKey},
      {"TV-" + kReportKey.substr(3), "TV-" + kReportKey.substr(3)},
      {"tv-", "tv-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(account::redact_keys(c.text), c.redacted);
  }
}

TEST(DiagnosticsRedaction, TheHomeFolderBecomesATilde) {
  struct Case {
    std::optional<std::string> home;
    std::string path, shown;
  };
  const Case cases[] = {
      {"/home/al", "/home/al", "~"},
      {"/home/al", "/home/al/.codex/config.toml", "~/.codex/config.toml"},
      {"/home/al/", "/home/al/x", "~/x"},
      {"/home/al", "/home/al\\x", "~\\x"},
      {"/home/al", "/home/alice/x", "/home/alice/x"},
      {"/home/al", "/etc/x", "/etc/x"},
      {"/home/al", "relative/home/al", "relative/home/al"},
      {"/", "/etc/x", "/etc/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(account::redact_home(c.path), c.shown);
  }
}

TEST(DiagnosticsLog, TheNewestLogFilesTail) {
  TempDir folder;
  EXPECT_EQ(account::app_log_tail(folder / "missing"), "");
  EXPECT_EQ(account::app_log_tail(folder.path()), "");

  auto put = [&](const std::string& name, const std::string& text, int age_seconds) {
    write_text(folder / name, text);
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  };
  put("tolvara-connect.2024-01-01.log", "older\n", 100);
  put("tolvara-connect.log", "newest\n", 10);
  put("notes.txt", "not a log\n", 1);
  put(".log", "no extension\n", 1);
  put("upper.LOG", "wrong case\n", 1);
  EXPECT_EQ(account::app_log_tail(folder.path()), "newest\n");

  // Longer than the tail: its cut first line goes.
  std::string line = std::string(99, 'x') + "\n";
  std::string big;
  while (big.size() < 200'000) big += line;
  big.resize(200'000);
  put("tolvara-connect.log", big, 5);
  std::string tail = big.substr(200'000 - account::kLogTailBytes);
  EXPECT_EQ(account::app_log_tail(folder.path()), tail.substr(tail.find('\n') + 1));

  // Exactly the tail's size: whole. Longer without a line end: nothing dropped. Bytes
  // that are not UTF-8: replaced.
  std::string exact(account::kLogTailBytes, 'y');
  exact.front() = 'a';
  put("tolvara-connect.log", exact, 5);
  EXPECT_EQ(account::app_log_tail(folder.path()), exact);
  put("tolvara-connect.log", "z" + std::string(account::kLogTailBytes, 'y'), 5);
  EXPECT_EQ(account::app_log_tail(folder.path()), std::string(account::kLogTailBytes, 'y'));
  put("tolvara-connect.log", "ok \xff\n", 5);
  EXPECT_EQ(account::app_log_tail(folder.path()), "ok \uFFFD\n");
}

TEST(DiagnosticsLog, SectionsRedactionAndTheSizeCut) {
  EXPECT_EQ(account::diagnostics_log_text({}, ""), "");
  EXPECT_EQ(account::diagnostics_log_text({"run 1", "key " + kReportKey}, ""),
            "== Setup runs ==\nrun 1\nkey " + kKeyShown + "…\n");
  EXPECT_EQ(account::diagnostics_log_text({}, "line\n"), "== App log ==\nline\n");
  EXPECT_EQ(account::diagnostics_log_text({"a"}, "b\n"), "== Setup runs ==\na\n== App log ==\nb\n");

  // Over the limit, the end is kept, beginning at a whole character.
  std::vector<std::string> runs(30'000, "éééé");  // 9 bytes a line with its newline
  std::string log = account::diagnostics_log_text(runs, "end\n");
  EXPECT_LE(log.size(), account::kLogTextBytes);
  EXPECT_GE(log.size(), account::kLogTextBytes - 1);
  EXPECT_TRUE(text::valid_utf8(log));
  EXPECT_THAT(log, EndsWith("éééé\n== App log ==\nend\n"));
}

TEST_F(DiagnosticsTest, TheUploadCarriesNoSecret) {
  // The session as the test holds it: refreshed during the test, a key revealed, a
  // browser sign-in waiting; and the program's log written where diagnostics reads it.
  fs::create_directories(log_folder());
  log::init(log::Console::none, log::FileOptions{.folder = log_folder()});
  set_session(stored_session("rt-old-secret-0123456789"));
  service->on("POST", "/api/v1/connect-app/refresh",
              Answer::data({{"access_token", "at-new-secret-0123456789"},
                            {"refresh_token", "rt-new-secret-0123456789"},
                            {"expires_in", 3600}}));
  keyring->fail_set("the keyring is locked");
  service->on("POST", "/api/v1/keys/" + kReportKeyId + "/reveal", Answer::data({{"key", kReportKey}}));
  ASSERT_EQ(outcome("key_secret", {{"keyId", kReportKeyId}}), "ok \"" + kReportKey + "\"");
  *state->waiting_login.lock() = kernel::PendingLogin{.state = "login-state-secret-0123456789",
                                                      .verifier = "verifier-secret-0123456789",
                                                      .address = "https://example.invalid/",
                                                      .started = now()};
  log::info("tolvara_connect_lib::setup", "a key that someone logged: {}", kReportKey);

  service->on("POST", kDiagnosticsPath, Answer::data({{"id", "d-1"}}));
  account::DiagnosticsSources sources{
      .scan =
          [] {
            return account::SystemScan{
                "Linux",
                {{"claude-code", Connection::tolvara, kKeyShown, std::nullopt, std::nullopt, false, "", false}}};
          },
      .autostart_enabled = {},
      .setup_runs = [] { return std::vector<std::string>{"claude-code: writing the key " + kReportKey}; }};
  auto sent = run(account::diagnostics_send(app, sources, "  my key " + kReportKey + " stopped working\n"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, Json({{"id", "d-1"}}));
  std::string shown = run(account::diagnostics_report(app, sources));

  auto uploads = service->requests("POST", kDiagnosticsPath);
  ASSERT_EQ(uploads.size(), 1u);
  const std::string& body = uploads[0].body;
  const std::string secrets[] = {
      "rt-old-secret-0123456789",   "rt-new-secret-0123456789",     "at-new-secret-0123456789", kReportKey, kKeyTail,
      "verifier-secret-0123456789", "login-state-secret-0123456789"};
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(body, Not(HasSubstr(secret)));
    EXPECT_THAT(shown, Not(HasSubstr(secret)));
  }

  // The shape: members in order, the log's two sections, the key shortened where it was.
  Json upload = uploads[0].json_body();
  std::vector<std::string> members;
  for (const auto& [name, value] : upload.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"report", "log", "app_version", "platform", "device", "note"}));
  EXPECT_EQ(upload["report"], shown);
  EXPECT_THAT(shown, HasSubstr("claude-code: TOLVARA, key " + kKeyShown + ";"));
  std::string log_text = upload["log"].get<std::string>();
  EXPECT_THAT(log_text,
              StartsWith("== Setup runs ==\nclaude-code: writing the key " + kKeyShown + "…\n== App log ==\n"));
  EXPECT_THAT(log_text, HasSubstr("keychain write failed, the session ends when the app quits"));
  EXPECT_THAT(log_text, HasSubstr("a key that someone logged: " + kKeyShown + "…\n"));
  EXPECT_EQ(upload["app_version"], http::kVersion);
  EXPECT_EQ(upload["platform"], "linux-x64");
  EXPECT_EQ(upload["device"], machine::machine_name());
  EXPECT_EQ(upload["note"], "my key " + kKeyShown + "… stopped working");
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer at-new-secret-0123456789");
  EXPECT_EQ(uploads[0].header("Content-Type"), "application/json");
}

TEST_F(DiagnosticsTest, TheNoteIsTrimmedCutOrLeftOut) {
  service->on("POST", kDiagnosticsPath, Answer::data(nullptr));
  std::string long_note;
  for (int i = 0; i < 2'500; ++i) long_note += "é";
  struct Case {
    std::string note;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   \n\t", std::nullopt},
      {"\u3000\u00a0", std::nullopt},  // Unicode white space
      {"  it stopped \n", "it stopped"},
      {"\u00a0x\u2003", "x"},
      {" " + long_note, long_note.substr(0, 2 * account::kNoteChars)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    service->reset();
    service->on("POST", kDiagnosticsPath, Answer::data(nullptr));
    EXPECT_EQ(outcome("diagnostics_send", {{"note", c.note}}), "ok null");
    auto uploads = service->requests("POST", kDiagnosticsPath);
    ASSERT_EQ(uploads.size(), 1u);
    Json upload = uploads[0].json_body();
    EXPECT_EQ(upload.contains("note"), c.sent.has_value());
    if (c.sent) {
      EXPECT_EQ(upload["note"], *c.sent);
    }
    // No setup run and no log file: no log text.
    EXPECT_EQ(upload["log"], "");
  }

  set_session(std::nullopt);
  service->reset();
  EXPECT_EQ(outcome("diagnostics_send", {{"note", "x"}}),
            R"(error {"kind":"signed_out","status":null,"code":null,"message":"signed out"})");
  EXPECT_TRUE(service->requests().empty());
}

// The setup runs' output is the process's and stays: this test comes after those that
// expect none.
TEST_F(DiagnosticsTest, TheCommandSendsTheSetupRunsOutput) {
  tools::push_setup_log(7, "claude-code: writing the key " + kReportKey);
  service->on("POST", kDiagnosticsPath, Answer::data(nullptr));
  EXPECT_EQ(outcome("diagnostics_send", {{"note", ""}}), "ok null");
  auto uploads = service->requests("POST", kDiagnosticsPath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].json_body()["log"].get<std::string>(),
              StartsWith("== Setup runs ==\n[7] claude-code: writing the key " + kKeyShown + "…\n"));
}

}  // namespace
}  // namespace tolvara::test
