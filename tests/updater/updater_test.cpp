#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <filesystem>
#include <thread>

#include "kernel/app.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "support/child.hpp"
#include "support/fake_release_server.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"
#include "fuse_mirror.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace std::chrono_literals;
using test::FakeReleaseServer;
using test::SigningKey;

extern char** environ;

namespace {

constexpr std::int64_t kStart = 1'740'787'200;  // the injected wall clock's start, in seconds

std::string package_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

struct Updater : ::testing::Test {
  test::TempDir dir;
  FakeReleaseServer server;
  SigningKey key;
  runtime::TaskRunner runner{2};
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  kernel::App app{shell, runner};
  fs::path exe = dir / "tolvara-connect";
  const std::string exe_bytes = "#!/bin/sh\necho the installed version\n";
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kStart);
  std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);

  Updater() {
    app.manage(std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt));
    test::write_text(exe, exe_bytes);
    fs::permissions(exe, fs::perms(0750));
    updater::configure(settings());
  }

  updater::Settings settings() {
    return {.public_key = key.public_setting(),
            .api_origin = [origin = server.origin()] { return origin; },
            .installation = {"bin", exe},
            .limits = {.request = 10s, .stall = 1s, .max_package = 4u << 20},
            .clock = [now = now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); },
            .sleep = {},
            .restart = [restarts = restarts](const updater::Installation&) -> std::optional<std::string> {
              ++*restarts;
              return std::nullopt;
            }};
  }

  kernel::ApiResult<kernel::UpdateStatus> check() {
    return asio::co_spawn(runner.executor(), updater::check_for_update(app), asio::use_future).get();
  }

  void offer(const std::string& version, const std::string& package, const std::string& signature,
             const std::string& extra = "") {
    server.answer_manifest(200, FakeReleaseServer::manifest(version, server.package_url(), signature, extra));
    server.serve_package(package);
  }

  std::vector<json::Json> published() {
    std::lock_guard l(shell->mu);
    std::vector<json::Json> out;
    for (const auto& e : shell->events) {
      if (e.name == "updates://status") out.push_back(e.payload);
    }
    return out;
  }

  // The installed file as it was, and nothing else in its folder.
  void expect_untouched() {
    EXPECT_EQ(test::read_text(exe), exe_bytes);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"tolvara-connect"});
  }

  std::optional<std::uint64_t> next_check() { return *app.state().updater.next_check.lock(); }
  kernel::UpdateStatus update_status_now() { return *app.state().updater.updater_status.lock(); }

  // With the running program's installation, as the start-up leaves it, and an update on
  // offer: the check fails before asking when the program does not update itself, the
  // status and the page say why, and the next check comes 900 s later.
  void expect_no_self_update(const std::string& why) {
    auto s = settings();
    s.installation = {};
    updater::configure(s);
    const std::string package = package_of(1000);
    offer("1.4.0", package, key.sign(package));
    auto status = check();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kernel::ApiError::other(why));
    auto shown = *app.state().updater.updater_status.lock();
    EXPECT_EQ(shown.phase, "error");
    EXPECT_EQ(shown.error, why);
    EXPECT_EQ(published().back()["error"], why);
    EXPECT_TRUE(server.manifest_requests().empty());
    EXPECT_EQ(next_check(), static_cast<std::uint64_t>(now->load() + 900));
  }
};

TEST_F(Updater, NewerVersionIsDownloadedVerifiedKeptAndInstalled) {
  const std::string package = package_of(1'000'000);
  offer("1.4.0", package, key.sign(package));
  auto status = check();
  ASSERT_TRUE(status) << kernel::api_error_text(status.error());
  EXPECT_EQ(json::compact(kernel::to_json(*status)),
            R"({"phase":"ready","current":"1.3.9","version":"1.4.0","notes":"Faster start",)"
            R"("pub_date":"2025-03-01 0:00:00.0 +00:00:00","required":false,"downloaded":1000000,"total":1000000,)"
            R"("last_checked":1740787200000,"error":null,"left_aside":[]})");
  ASSERT_EQ(server.manifest_requests().size(), 1u);
  EXPECT_EQ(server.manifest_requests()[0],
            "GET /api/v1/connect-app/update/linux/" + updater::architecture() + "/bin/1.3.9?lang=vi HTTP/1.1");
  EXPECT_EQ(next_check(), kStart + 10800);

  // checking, downloading, progress at least every 262144 bytes and at the total, ready.
  auto events = published();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["phase"], "checking");
  EXPECT_EQ(events[1]["phase"], "downloading");
  EXPECT_EQ(events[1]["downloaded"], 0);
  EXPECT_EQ(events.back()["phase"], "ready");
  std::vector<std::uint64_t> progress;
  for (std::size_t i = 2; i + 1 < events.size(); ++i) progress.push_back(events[i]["downloaded"].get<std::uint64_t>());
  ASSERT_EQ(progress.size(), 4u);
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    if (i + 1 < progress.size()) {
      EXPECT_GE(progress[i] - before, updater::kProgressStep) << i;
    }
    before = progress[i];
  }
  EXPECT_EQ(progress.back(), 1'000'000u);

  // The tray learns of the version once; a check while ready asks nothing.
  EXPECT_EQ(*app.state().tray.tray_update_version.lock(), "1.4.0");
  EXPECT_EQ(shell->tray_refreshes, 1);
  auto again = check();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, "ready");
  EXPECT_EQ(server.manifest_requests().size(), 1u);
  updater::publish_update_status(app, *again);
  updater::set_tray_update_flag(app, *again);
  EXPECT_EQ(shell->tray_refreshes, 1);
  expect_untouched();  // nothing is written before the install

  auto installed = updater::updates_install(app);
  ASSERT_TRUE(installed) << kernel::api_error_text(installed.error());
  EXPECT_EQ(test::read_text(exe), package);
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0750));
  EXPECT_EQ(restarts->load(), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Updater, BothSignatureFormsAreAccepted) {
  for (bool prehashed : {false, true}) {
    *app.state().updater.updater_status.lock() = {};
    const std::string package = package_of(1000);
    offer("1.4.0", package, key.sign(package, prehashed));
    auto status = check();
    ASSERT_TRUE(status) << prehashed << " " << kernel::api_error_text(status.error());
    EXPECT_EQ(status->phase, "ready");
  }
}

TEST_F(Updater, NothingNewerIsUpToDateAndClearsAnEarlierFailure) {
  const std::string package = package_of(1000);
  for (const char* version : std::initializer_list<const char*>{"1.3.9", "1.2.0", "1.3.9-rc.1", nullptr}) {
    // A failed download first, so that its fields are there to clear.
    offer("1.4.0", package + "x", key.sign(package));
    ASSERT_FALSE(check());
    EXPECT_EQ(app.state().updater.updater_status.lock()->version, "1.4.0");
    if (version) {
      offer(version, package, key.sign(package));
    } else {
      server.answer_manifest(204, "");
    }
    auto status = check();
    ASSERT_TRUE(status) << (version ? version : "204");
    EXPECT_EQ(json::compact(kernel::to_json(*status)),
              R"({"phase":"up_to_date","current":"1.3.9","version":null,"notes":null,"pub_date":null,"required":false,)"
              R"("downloaded":0,"total":null,"last_checked":1740787200000,"error":null,"left_aside":[]})");
    EXPECT_EQ(next_check(), kStart + 10800);
  }
  EXPECT_EQ(server.package_requests(), 4);  // only the failed downloads fetched anything
  expect_untouched();
}

TEST_F(Updater, MinimumSupportedVersionMakesTheUpdateRequired) {
  struct Case {
    std::string member;
    bool required;
  };
  const std::string package = package_of(100);
  for (const auto& c : {Case{R"(,"min_supported_version":"1.4.0")", true},
                        Case{R"(,"min_supported_version":"1.3.9")", false},
                        Case{R"(,"min_supported_version":"1.0.0")", false},
                        Case{R"(,"min_supported_version":"soon")", false},
                        Case{R"(,"min_supported_version":140)", false}, Case{"", false}}) {
    *app.state().updater.updater_status.lock() = {};
    offer("1.4.0", package, key.sign(package), c.member);
    auto status = check();
    ASSERT_TRUE(status) << c.member;
    EXPECT_EQ(status->required, c.required) << c.member;
  }
}

TEST_F(Updater, FailuresLeaveTheProgramAsItWasAndRetryIn900Seconds) {
  SigningKey other;
  const std::string package = package_of(40'000);
  const std::string good = key.sign(package);
  auto alter_line = [](std::string text, std::size_t line, auto change) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < line; ++i) at = text.find('\n', at) + 1;
    std::size_t end = text.find('\n', at);
    std::string replaced = change(text.substr(at, end - at));
    return text.replace(at, end - at, replaced);
  };
  auto resized_signature = alter_line(good, 1, [](const std::string& line) {
    return encoding::base64(encoding::base64_decode(line)->substr(0, 73));
  });
  auto altered_comment = alter_line(good, 2, [](const std::string& line) { return line + " (edited)"; });
  std::string altered_package = package;
  altered_package[20'000] ^= 1;

  // download: the failure came after the download had begun, and its fields stay.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool download = false;
  };
  std::vector<Case> cases = {
      {"bad JSON", [&] { server.answer_manifest(200, R"({"version":"1.4.0",)"); }, "network: the manifest is not valid JSON"},
      {"server error", [&] { server.answer_manifest(503, "busy"); }, "network: the update server answered with status 503"},
      {"no version", [&] { offer("1.4", package, good); }, "network: the manifest's version is not a version"},
      {"bad date",
       [&] {
         server.answer_manifest(200, R"({"version":"1.4.0","pub_date":"yesterday","url":")" + server.package_url() +
                                         R"(","signature":")" + encoding::base64(good) + "\"}");
       },
       "network: the manifest's pub_date is not an RFC 3339 date"},
      {"wrong key id", [&] { offer("1.4.0", package, other.sign(package)); },
       "network: the package was signed with another key"},
      {"altered trusted comment", [&] { offer("1.4.0", package, altered_comment); },
       "network: the signature's trusted comment does not verify"},
      {"wrong signature length", [&] { offer("1.4.0", package, resized_signature); },
       "network: the package signature is malformed"},
      {"oversized package", [&] { offer("1.4.0", package_of(5'000'000), good); },
       "network: the package is larger than 4194304 bytes", true},
      {"stalled body",
       [&] {
         offer("1.4.0", package, good);
         server.serve_package(package, FakeReleaseServer::Body::stall_halfway);
       },
       "network: the package download stalled", true},
      {"altered package", [&] { offer("1.4.0", altered_package, good); },
       "network: the package signature does not verify", true},
  };
  for (const auto& c : cases) {
    *app.state().updater.updater_status.lock() = {};
    *now += 1;
    c.arrange();
    auto status = check();
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().kind, kernel::ApiError::Kind::network) << c.name;
    auto shown = *app.state().updater.updater_status.lock();
    EXPECT_EQ(shown.phase, "error") << c.name;
    ASSERT_TRUE(shown.error) << c.name;
    EXPECT_TRUE(shown.error->starts_with(c.error)) << c.name << ": " << *shown.error;
    EXPECT_EQ(shown.version, c.download ? std::optional<std::string>("1.4.0") : std::nullopt) << c.name;
    EXPECT_EQ(next_check(), static_cast<std::uint64_t>(now->load() + 900)) << c.name;
    EXPECT_FALSE(app.state().updater.ready_update.lock()->has_value()) << c.name;
    EXPECT_FALSE(app.state().updater.check_running.load()) << c.name;
    expect_untouched();
  }
  EXPECT_EQ(server.package_requests(), 3);  // a signature that cannot hold is refused before the download
}

TEST_F(Updater, AMissingOrMalformedBuildKeyFailsBeforeAsking) {
  SigningKey plain;
  std::string good = plain.public_setting();
  ASSERT_EQ(good.size(), 152u);
  std::string wrong_alg = encoding::base64("untrusted comment: minisign public key 0123456789ABCDEF\n" +
                                           encoding::base64("EX" + std::string(40, 'a')));
  ASSERT_EQ(wrong_alg.size(), 152u);
  struct Case {
    std::string setting;
    std::string error;
  };
  for (const auto& c : {Case{good.substr(0, 151), "the update key of this build is malformed"},
                        Case{std::string(152, '*'), "the update key of this build is malformed"},
                        Case{wrong_alg, "the update key of this build is malformed"}}) {
    auto s = settings();
    s.public_key = c.setting;
    updater::configure(s);
    auto status = check();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kernel::ApiError::other(c.error)) << c.setting;
    EXPECT_EQ(app.state().updater.updater_status.lock()->error, c.error);
  }
  EXPECT_TRUE(server.manifest_requests().empty());
}

// A build without the key has updates turned off: no schedule, no request, no failure.
TEST_F(Updater, ABuildWithoutTheKeyHasNoUpdates) {
  auto s = settings();
  s.public_key.clear();
  auto sleeps = std::make_shared<std::atomic<int>>(0);
  s.sleep = [sleeps](std::chrono::seconds) -> Task<bool> {
    ++*sleeps;
    co_return *sleeps < 100;
  };
  updater::configure(s);
  asio::co_spawn(runner.executor(), updater::update_task(app), asio::use_future).get();
  EXPECT_EQ(sleeps->load(), 0);
  const std::string unavailable =
      R"({"phase":"unavailable","current":"1.3.9","version":null,"notes":null,"pub_date":null,"required":false,)"
      R"("downloaded":0,"total":null,"last_checked":null,"error":null,"left_aside":[]})";
  EXPECT_EQ(json::compact(updater::updates_status(app)), unavailable);
  auto checked = asio::co_spawn(runner.executor(), updater::updates_check(app), asio::use_future).get();
  ASSERT_TRUE(checked) << kernel::api_error_text(checked.error());
  EXPECT_EQ(json::compact(*checked), unavailable);
  EXPECT_TRUE(server.manifest_requests().empty());
  EXPECT_FALSE(next_check());
  auto events = published();
  ASSERT_EQ(events.size(), 1u);  // told once
  EXPECT_EQ(json::compact(events[0]), unavailable);
}

// A server that sends a byte now and then never stalls the download; the whole download
// has a limit of its own.
TEST_F(Updater, ATricklingPackageEndsAtTheTotalLimit) {
  auto s = settings();
  s.limits.stall = 1s;
  s.limits.total = 2s;
  updater::configure(s);
  const std::string package = package_of(40'000);
  offer("1.4.0", package, key.sign(package));
  server.serve_package(package, FakeReleaseServer::Body::trickle);
  auto status = check();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "the package download took longer than 2 s, the longest it may take");
  EXPECT_EQ(app.state().updater.updater_status.lock()->phase, "error");
  expect_untouched();
}

TEST_F(Updater, ConcurrentCheckAnswersTheRunningOnesStatus) {
  auto s = settings();
  s.limits.stall = 3s;
  updater::configure(s);
  const std::string package = package_of(200'000);
  offer("1.4.0", package, key.sign(package));
  server.serve_package(package, FakeReleaseServer::Body::stall_halfway);
  auto first = asio::co_spawn(runner.executor(), updater::check_for_update(app), asio::use_future);
  while (app.state().updater.updater_status.lock()->phase != "downloading") std::this_thread::sleep_for(5ms);
  auto second = check();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->phase, "downloading");
  EXPECT_FALSE(first.get());
  EXPECT_EQ(server.manifest_requests().size(), 1u);
  EXPECT_EQ(server.package_requests(), 1);
}

TEST_F(Updater, InstallWithNothingReadyOrThatFailsKeepsTheUpdate) {
  EXPECT_EQ(updater::updates_install(app).error(), kernel::ApiError::other("no update is ready"));

  const std::string package = package_of(1000);
  offer("1.4.0", package, key.sign(package));
  ASSERT_TRUE(check());
  auto s = settings();
  s.installation.package_type = "deb";
  updater::configure(s);
  auto failed = updater::updates_install(app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, kernel::ApiError::Kind::other);
  auto status = *app.state().updater.updater_status.lock();
  EXPECT_EQ(status.phase, "ready");
  EXPECT_EQ(status.error, failed.error().message);
  EXPECT_EQ(published().back()["error"], failed.error().message);
  expect_untouched();
  EXPECT_EQ(restarts->load(), 0);

  // The same package installs on the next try.
  updater::configure(settings());
  ASSERT_TRUE(updater::updates_install(app));
  EXPECT_EQ(test::read_text(exe), package);
  EXPECT_EQ(restarts->load(), 1);
}

// Installed, but the new program could not start: the tray still offers the restart and
// the restart tries again; the page shows why it failed.
TEST_F(Updater, AFailedRestartKeepsTheUpdateReadyForAnotherTry) {
  const std::string package = package_of(1000);
  offer("1.4.0", package, key.sign(package));
  ASSERT_TRUE(check());
  auto s = settings();
  s.restart = [restarts = restarts](const updater::Installation&) -> std::optional<std::string> {
    ++*restarts;
    return "the program could not start again: Permission denied";
  };
  updater::configure(s);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto failed = updater::updates_install(app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kernel::other_error("the program could not start again: Permission denied"));
    EXPECT_EQ(restarts->load(), attempt);
    auto status = *app.state().updater.updater_status.lock();
    EXPECT_EQ(status.phase, "ready");
    EXPECT_EQ(status.error, failed.error().message);
    EXPECT_EQ(published().back()["error"], failed.error().message);
    EXPECT_EQ(*app.state().tray.tray_update_version.lock(), "1.4.0");
    EXPECT_TRUE(app.state().updater.ready_update.lock()->has_value());
    EXPECT_EQ(test::read_text(exe), package);
  }
}

// The install writes over the file that the check confirmed and no other: a newer file
// moved, copied or linked into its place since is left as it is, the status says why (the
// update is not kept for a file that is gone), and the next check starts over.
TEST_F(Updater, AFileThatTookTheProgramsPlaceSinceTheCheckIsNeverWritten) {
  const std::string newer = "#!/bin/sh\necho a newer build the user put there\n";
  const fs::path download = dir / "download";
  struct Case {
    std::string how;  // what the status says of the file
    std::function<void()> change;
  };
  for (const auto& c : {
           Case{"is another file now",
                [&] {
                  test::write_text(download, newer);
                  fs::rename(download, exe);
                }},
           Case{"was written to", [&] { test::write_text(exe, newer); }},  // cp: the same file, rewritten
           Case{"is a link now",
                [&] {
                  test::write_text(download, newer);
                  fs::remove(exe);
                  fs::create_symlink(download, exe);
                }},
       }) {
    fs::remove(exe);
    fs::remove(download);
    test::write_text(exe, exe_bytes);
    struct stat st{};
    ASSERT_EQ(lstat(exe.c_str(), &st), 0);
    auto s = settings();
    s.installation.confirmed = updater::FileIdentity::of(st);
    updater::configure(s);
    *app.state().updater.updater_status.lock() = {};
    const std::string package = package_of(1000);
    offer("1.4.0", package, key.sign(package));
    ASSERT_TRUE(check());
    const std::size_t asked = server.manifest_requests().size();

    c.change();
    auto refused = updater::updates_install(app);
    const std::string why = std::string(updater::kChangedSinceCheck) + " (" + exe.string() + " " + c.how + ")";
    ASSERT_FALSE(refused) << c.how;
    EXPECT_EQ(refused.error(), kernel::other_error(why));
    EXPECT_EQ(test::read_text(exe), newer) << c.how;
    EXPECT_EQ(fs::is_symlink(exe), c.how == "is a link now");
    EXPECT_EQ(restarts->load(), 0);
    auto status = *app.state().updater.updater_status.lock();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.error, why);
    EXPECT_EQ(published().back()["error"], why);
    EXPECT_FALSE(app.state().updater.ready_update.lock()->has_value());
    EXPECT_EQ(*app.state().tray.tray_update_version.lock(), std::nullopt);
    EXPECT_EQ(next_check(), static_cast<std::uint64_t>(now->load() + 900));
    // The next check runs again rather than answering a ready update.
    ASSERT_TRUE(check());
    EXPECT_EQ(server.manifest_requests().size(), asked + 1);
    // Nothing of the install stays beside the program.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
  }
}

// The file of an install killed halfway (a temporary beside the program that nobody holds
// any more) is removed by the next install; the install leaves nothing else.
TEST_F(Updater, InstallRemovesTheTemporaryOfAKilledInstall) {
  test::write_text(dir / ".tolvara-connect.tmpK1lld0", "half a program");
  const std::string package = package_of(1000);
  offer("1.4.0", package, key.sign(package));
  ASSERT_TRUE(check());
  ASSERT_TRUE(updater::updates_install(app));
  EXPECT_EQ(test::read_text(exe), package);
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0750));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tolvara-connect"});
}

TEST(UpdaterRestart, LinksOfTheProgramsSchemeAreNotHandledAgain) {
  using Args = std::vector<std::string>;
  struct Case {
    Args given, kept;
  };
  for (const auto& c : {Case{{"/opt/tc", "tolvara://auth/callback?code=1", "--hidden"}, {"/opt/tc", "--hidden"}},
                        Case{{"/opt/tc", "TOLVARA://sell?source=x", "tolvara:x"}, {"/opt/tc"}},
                        Case{{"/opt/tc", "--hidden", "two words", "tolvara"}, {"/opt/tc", "--hidden", "two words", "tolvara"}},
                        Case{{"/opt/tc", "https://tolvara.com", "xtolvara://a"}, {"/opt/tc", "https://tolvara.com", "xtolvara://a"}},
                        Case{{"tolvara://started-as-a-link"}, {"tolvara://started-as-a-link"}}, Case{{}, {}}}) {
    EXPECT_EQ(updater::restart_arguments(c.given), c.kept) << c.given.size();
  }
}

TEST_F(Updater, ScheduleChecksAfter4SecondsThenWhenDue) {
  server.answer_manifest(500, "down");
  struct Step {
    std::int64_t at;
    std::size_t asked;
  };
  auto steps = std::make_shared<std::vector<Step>>();
  auto waits = std::make_shared<std::vector<std::int64_t>>();
  auto s = settings();
  FakeReleaseServer* srv = &server;
  s.sleep = [now = now, steps, waits, srv](std::chrono::seconds d) -> Task<bool> {
    std::size_t asked = srv->manifest_requests().size();
    steps->push_back({now->load(), asked});
    if (asked == 1) srv->answer_manifest(204, "");
    if (waits->size() == 400) co_return false;
    waits->push_back(d.count());
    *now += d.count();
    co_return true;
  };
  updater::configure(s);
  asio::co_spawn(runner.executor(), updater::update_task(app), asio::use_future).get();

  ASSERT_EQ(waits->size(), 400u);
  EXPECT_EQ(waits->front(), 4);
  EXPECT_TRUE(std::all_of(waits->begin() + 1, waits->end(), [](std::int64_t w) { return w == 60; }));
  // The clock when each check had run: 4 s after the start; the failure's retry 900 s
  // later; each success's next check 10800 s after it.
  std::vector<std::int64_t> checked_at;
  std::size_t seen = 0;
  for (const auto& step : *steps) {
    if (step.asked > seen) checked_at.push_back(step.at - kStart);
    seen = step.asked;
  }
  EXPECT_EQ(checked_at, (std::vector<std::int64_t>{4, 904, 11704, 22504}));
}

TEST_F(Updater, ManifestAddressCarriesTheLanguage) {
  *app.state().updater.ui_language.lock() = "en";
  server.answer_manifest(204, "");
  ASSERT_TRUE(check());
  ASSERT_EQ(server.manifest_requests().size(), 1u);
  EXPECT_TRUE(server.manifest_requests()[0].ends_with("/1.3.9?lang=en HTTP/1.1"));
  EXPECT_EQ(updater::manifest_address("https://api.example", "vi"),
            "https://api.example/api/v1/connect-app/update/{{target}}/{{arch}}/{{bundle_type}}/"
            "{{current_version}}?lang=vi");
}

// The real thing: a helper process installs a new program over a copy of an executable
// and restarts into it in place, with the same arguments.
TEST(UpdaterInstall, ReplacesTheExecutableAndRestartsWithTheSameArguments) {
  test::TempDir dir;
  fs::path target = dir / "program";
  fs::copy_file("/bin/true", target);
  fs::permissions(target, fs::perms(0751));
  fs::path marker = dir / "marker";
  fs::path package = dir.path() / "package";
  test::write_text(package, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$UPDATER_MARKER\"\n");
  test::ScopedEnv env("UPDATER_MARKER", marker.string());

  std::vector<std::string> args = {TVA_INSTALL_HELPER, target.string(), package.string(), "--hidden", "two words"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, TVA_INSTALL_HELPER, nullptr, nullptr, argv.data(), environ), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);

  EXPECT_EQ(test::read_text(target), test::read_text(package));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0751));
  // The script sees its own path as $0, then the helper's arguments unchanged.
  EXPECT_EQ(test::read_text(marker), target.string() + "\n" + target.string() + "\n" + package.string() +
                                         "\n--hidden\ntwo words\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"marker", "package", "program"}));
}

}  // namespace

namespace {

// Fake dpkg-query and rpm in a folder of their own. Each owns the files named in its list
// and no other, or behaves as named: "hang" (never answers), "fail" (exit status 2, as with
// a broken database), "crash" (ended by a signal), "missing" (not installed).
void fake_package_managers(const fs::path& bin, const std::string& dpkg, const std::string& rpm) {
  fs::create_directories(bin);
  for (const auto& [name, behaviour] : {std::pair{"dpkg-query", dpkg}, std::pair{"rpm", rpm}}) {
    fs::remove(bin / name);
    if (behaviour == "missing") continue;
    std::string body = behaviour == "hang"    ? "exec /bin/sleep 60\n"
                       : behaviour == "fail"  ? "exit 2\n"
                       : behaviour == "crash" ? "kill -SEGV $$\n"
                                              : "for f in " + behaviour +
                                                    "; do [ \"$f\" = \"$2\" ] || [ \"$f\" = \"$3\" ] && exit 0; done\nexit 1\n";
    test::write_text(bin / name, "#!/bin/sh\n" + body);
    fs::permissions(bin / name, fs::perms(0755));
  }
}

std::string unknown_owner(const std::string& file, const std::string& why) {
  return "the program does not update itself: the system's package manager did not say whether it owns " + file +
         " (" + why + ")";
}

// The package manager that owns the program's file updates it. One that fails or does not
// answer leaves the owner unknown, unless the other names it: the program does not update
// itself then.
TEST(UpdaterInstallation, APackageManagerOwnsTheFileOrTheOwnerIsUnknown) {
  test::TempDir dir;
  test::ScopedEnv path("PATH", (dir / "bin").string());
  test::ScopedEnv appimage("APPIMAGE", std::nullopt);
  const std::string deb = "/usr/bin/tolvara-connect";
  const std::string rpm = "/usr/lib64/tolvara/tolvara-connect";
  const std::string plain = "/usr/local/bin/tolvara-connect";
  // A query that hangs is given 300 ms; the others answer well within the usual limit.
  struct Case {
    std::string dpkg, rpm, executable, found;
    std::chrono::milliseconds limit = updater::kPackageQueryLimit;
  };
  for (const auto& c : {
           Case{deb, rpm, deb, "deb"},
           Case{deb, rpm, rpm, "rpm"},
           Case{deb, rpm, plain, "bin"},
           Case{"", "missing", deb, "bin"},
           Case{"missing", "missing", deb, "bin"},
           Case{"fail", rpm, rpm, "rpm"},
           Case{"fail", "missing", deb, unknown_owner(deb, "dpkg-query ended with status 2")},
           Case{"crash", "", deb, unknown_owner(deb, "dpkg-query was ended by signal 11")},
           Case{"missing", "fail", rpm, unknown_owner(rpm, "rpm ended with status 2")},
           Case{"hang", "missing", deb, unknown_owner(deb, "dpkg-query did not answer within 300 ms"), 300ms},
           Case{"missing", "hang", plain, unknown_owner(plain, "rpm did not answer within 300 ms"), 300ms},
           Case{"hang", "fail", deb, unknown_owner(deb, "dpkg-query did not answer within 300 ms"), 300ms},
       }) {
    fake_package_managers(dir / "bin", c.dpkg, c.rpm);
    auto found = updater::detect_installation(c.executable, c.limit);
    EXPECT_EQ(found ? found->package_type : found.error(), c.found) << c.dpkg << " / " << c.rpm << " / " << c.executable;
    if (found) {
      EXPECT_EQ(found->executable, c.executable);
    }
  }
}

// A program whose owner the package manager could not tell does not update itself: the
// check fails before asking, the status says why, and the next check asks again.
TEST_F(Updater, AnUnknownOwnerStopsTheCheckAndSaysWhy) {
  test::TempDir tools;
  fake_package_managers(tools / "bin", "fail", "missing");
  test::ScopedEnv path("PATH", (tools / "bin").string());
  test::ScopedEnv appimage("APPIMAGE", std::nullopt);
  expect_no_self_update(
      unknown_owner(fs::read_symlink("/proc/self/exe").string(), "dpkg-query ended with status 2"));

  // The package manager answers the next time: no package owns the program.
  fake_package_managers(tools / "bin", "", "missing");
  *now += 900;
  auto status = check();
  ASSERT_TRUE(status) << kernel::api_error_text(status.error());
  EXPECT_EQ(status->phase, "ready");
  EXPECT_EQ(server.manifest_requests().size(), 1u);
}

// ---- An install stopped and killed between two of its system calls ----

// The helper's install of `package` over `file` (what is there at its start is the file
// confirmed), run under gdb, which stops it at the entry and the exit of each of its
// renameat2 calls (or, with `second_names`, of its linkat calls that give a file of the
// folder a second name); `at_stops` are gdb's commands from the first stop on (continue;
// kill; shell, to change the folder meanwhile; set $orig_rax = -1 at an entry, which makes
// that call fail with ENOSYS, as on a file system without it; delete, to stop no more).
// Answers what gdb said, with what the helper wrote to stderr in `said`.
std::string install_under_gdb(const fs::path& file, const fs::path& package, const std::vector<std::string>& at_stops,
                              const fs::path& work, std::string& said, bool second_names = false) {
  const fs::path log = work / "gdb.log", err = work / "stderr";
  fs::remove(err);
  std::vector<std::string> args = {"/usr/bin/gdb", "-nx", "-batch", "-ex", "set pagination off", "-ex",
                                   "set confirm off", "-ex", second_names ? "catch syscall linkat" : "catch syscall renameat2"};
  // Not the naming of the new file, which links /proc/self/fd/N from the working folder.
  if (second_names) args.insert(args.end(), {"-ex", "condition 1 (int)$rdi != -100"});
  args.insert(args.end(), {"-ex", "run '" + file.string() + "' '" + package.string() + "' 2>" + err.string()});
  for (const auto& command : at_stops) args.insert(args.end(), {"-ex", command});
  args.push_back(TVA_INSTALL_HELPER);
  // The leak check at the helper's end cannot run under a tracer.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + work.string(), "SHELL=/bin/sh", "ASAN_OPTIONS=detect_leaks=0"};
  std::vector<char*> argv = test::null_terminated(args), envp = test::null_terminated(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return "(not started)";
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  said = fs::exists(err) ? test::read_text(err) : "";
  return test::read_text(log);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool gdb_works() {
  return access("/usr/bin/gdb", X_OK) == 0 &&
         std::system("/usr/bin/gdb -nx -batch -ex run --args /bin/true >/dev/null 2>&1") == 0;
}

constexpr std::string_view kNoTracer = "no gdb, or this system lets no process be traced";

// The install stopped at the entry of its exchange, a newer download the user had moved
// into the program's place then, and the install goes on: the exchange takes the download
// out and puts it back; where the file system exchanges no names or gives the new file no
// second name (stopped at that link instead), the look before the rename refuses. When the install is killed before it could put the download back, or
// putting it back fails, the download keeps a name of its own, which the failure reports,
// and the next install leaves it there. Where nothing was moved, the rename installs
// without the exchange or the second name.
TEST(UpdaterInstall, ADownloadMovedIntoThePlaceBeforeTheExchangeIsNeverRemoved) {
  if (!gdb_works()) GTEST_SKIP() << kNoTracer;
  test::TempDir dir;
  const fs::path app = dir / "app", program = app / "program", download = dir / "download";
  const fs::path package = dir / "package", newer_package = dir / "newer-package";
  const std::string old_program = "#!/bin/sh\necho the installed program\n";
  const std::string downloaded = "#!/bin/sh\necho the user's own newer download\n";
  const std::string earlier = "a file that an earlier install set aside";
  test::write_text(package, "#!/bin/sh\nexit 0\n");
  test::write_text(newer_package, "#!/bin/sh\necho a later update\nexit 0\n");
  const std::string another = std::string(updater::kChangedSinceCheck) + " (" + program.string() + " is another file now)\n";
  const std::string move = "shell /bin/mv '" + download.string() + "' '" + program.string() + "'";
  const std::string fail = "set $orig_rax = -1";
  struct Case {
    std::string what;
    std::vector<std::string> at_stops;
    std::string end;  // how gdb says the helper ended
    std::string said;
    std::map<std::string, std::string> files;  // the program's folder after it (and the next install)
    bool set_aside_before = false;             // an earlier file holds the first name of its own
    bool next_install = false;
    bool second_names = false;  // stopped at the linkat that gives the new file its name of its own
  };
  const std::vector<Case> cases = {
      {"put back", {move, "delete", "continue"}, "exited with code 03", another, {{"program", downloaded}}},
      {"killed before it was put back",
       {move, "continue", "continue", "kill"},
       "",
       "",
       {{"program", test::read_text(newer_package)}, {".program.moved-aside", downloaded}},
       false,
       true},
      {"putting it back failed, the first name of its own taken",
       {move, "continue", "continue", fail, "delete", "continue"},
       "exited with code 03",
       std::string(updater::kChangedSinceCheck) + " (" + program.string() + " and was moved aside to " +
           (app / ".program.moved-aside-2").string() + ")\n",
       {{"program", test::read_text(package)}, {".program.moved-aside", earlier}, {".program.moved-aside-2", downloaded}},
       true},
      {"no exchange on this file system", {move, fail, "delete", "continue"}, "exited with code 03", another,
       {{"program", downloaded}}},
      {"no exchange, nothing moved", {fail, "delete", "continue"}, "exited normally", "",
       {{"program", test::read_text(package)}}},
      {"no second names on this file system", {move, fail, "delete", "continue"}, "exited with code 03", another,
       {{"program", downloaded}}, false, false, true},
      {"no second names, nothing moved", {fail, "delete", "continue"}, "exited normally", "",
       {{"program", test::read_text(package)}}, false, false, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(app);
    fs::create_directories(app);
    test::write_text(program, old_program);
    fs::permissions(program, fs::perms(0755));
    test::write_text(download, downloaded);
    if (c.set_aside_before) test::write_text(app / ".program.moved-aside", earlier);
    std::string said;
    const std::string told = install_under_gdb(program, package, c.at_stops, dir.path(), said, c.second_names);
    EXPECT_NE(told.find(c.end), std::string::npos) << c.what << ": " << told;
    EXPECT_EQ(said, c.said) << c.what;
    if (c.next_install) {
      // The next start's detection, then its install.
      EXPECT_TRUE(updater::detect_installation(program)) << c.what;
      const std::string next = std::string(TVA_INSTALL_HELPER) + " '" + program.string() + "' '" +
                               newer_package.string() + "'";
      EXPECT_EQ(std::system(next.c_str()), 0) << c.what;
    }
    std::map<std::string, std::string> files;
    for (const auto& name : names_in(app)) files[name] = test::read_text(app / name);
    EXPECT_EQ(files, c.files) << c.what;
  }
}

// An install killed after its package is complete beside the program, at the entry of
// the exchange or right after it, leaves its temporary file; the next start's detection,
// which confirms the program's file, removes what the install left, and only that: what
// the exchange took out (here the old program) stays under its name of its own.
TEST(UpdaterInstall, TheNextDetectionRemovesWhatAKilledInstallLeft) {
  if (!gdb_works()) GTEST_SKIP() << kNoTracer;
  test::TempDir dir;
  fake_package_managers(dir / "bin", "", "");
  test::ScopedEnv path("PATH", (dir / "bin").string());
  test::ScopedEnv appimage("APPIMAGE", std::nullopt);
  const fs::path app = dir / "app", program = app / "program", package = dir / "package";
  const std::string old_program = "#!/bin/sh\necho the installed program\n";
  test::write_text(package, "#!/bin/sh\nexit 0\n");
  const std::string notes = "the user's notes";
  struct Case {
    std::vector<std::string> at_stops;
    std::map<std::string, std::string> files;
  };
  for (const auto& c : {Case{{"kill"}, {{"program", old_program}, {".program.tmp-notes", notes}}},
                        Case{{"continue", "kill"},
                             {{"program", test::read_text(package)},
                              {".program.moved-aside", old_program},
                              {".program.tmp-notes", notes}}}}) {
    fs::remove_all(app);
    fs::create_directories(app);
    test::write_text(program, old_program);
    test::write_text(app / ".program.tmp-notes", notes);  // the user's own file beside it
    std::string said;
    install_under_gdb(program, package, c.at_stops, dir.path(), said);
    EXPECT_GT(names_in(app).size(), c.files.size()) << "the killed install left nothing: " << c.at_stops.size();
    auto found = updater::detect_installation(program);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->package_type, "bin");
    std::map<std::string, std::string> files;
    for (const auto& name : names_in(app)) files[name] = test::read_text(app / name);
    EXPECT_EQ(files, c.files) << c.at_stops.size();
  }
}

// An install killed right after its exchange leaves the old program under its name of its
// own, which nothing removes: after the next start's detection, the status of every check
// names it beside what the check found (up to date, failed, an update ready), never as a
// failure, and the log says it once a check, until the user removes it; then it says
// nothing of it.
TEST_F(Updater, TheStatusNamesTheOldProgramAKilledInstallLeftAside) {
  if (!gdb_works()) GTEST_SKIP() << kNoTracer;
  fake_package_managers(dir / "bin", "", "");
  test::ScopedEnv path("PATH", (dir / "bin").string());
  test::ScopedEnv appimage("APPIMAGE", std::nullopt);
  const fs::path folder = dir / "app", program = folder / "program", installed = dir / "installed";
  fs::create_directories(folder);
  test::write_text(program, "#!/bin/sh\necho the installed program\n");
  test::write_text(installed, "#!/bin/sh\nexit 0\n");
  std::string said;
  install_under_gdb(program, installed, {"continue", "kill"}, dir.path(), said);
  const fs::path aside = folder / ".program.moved-aside";
  ASSERT_TRUE(fs::exists(aside)) << said;
  auto found = updater::detect_installation(program);
  ASSERT_TRUE(found) << found.error();
  auto s = settings();
  s.installation = *found;
  updater::configure(s);
  const fs::path logs = dir / "logs";
  log::init(log::Console::none, log::FileOptions{.folder = logs, .base_name = "app"});
  struct LogBack {
    ~LogBack() { log::init(log::Console::none, std::nullopt); }
  } log_back;
  const std::string logged = "an earlier update left a file that it took out of the program's place at " +
                             aside.string() + "; remove it if you do not need it";
  auto times_logged = [&] {
    log::flush();
    const std::string text = test::read_text(logs / "app.log");
    std::size_t n = 0;
    for (auto at = text.find(logged); at != std::string::npos; at = text.find(logged, at + 1)) ++n;
    return n;
  };
  const std::vector<std::string> named{aside.string()};
  const json::Json named_json = json::Json::array({aside.string()});

  server.answer_manifest(204, "");
  auto status = check();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, "up_to_date");
  EXPECT_EQ(status->left_aside, named);
  EXPECT_EQ(status->error, std::nullopt);
  EXPECT_EQ(published().back()["left_aside"], named_json);
  EXPECT_EQ(published().back()["error"], nullptr);
  EXPECT_EQ(times_logged(), 1u);

  server.answer_manifest(500, "");
  ASSERT_FALSE(check());
  auto shown = update_status_now();
  EXPECT_EQ(shown.phase, "error");
  ASSERT_TRUE(shown.error);
  EXPECT_TRUE(shown.error->starts_with("network: ")) << *shown.error;
  EXPECT_EQ(shown.error->find(aside.string()), std::string::npos) << *shown.error;
  EXPECT_EQ(shown.left_aside, named);
  EXPECT_EQ(times_logged(), 2u);

  const std::string package = package_of(1000);
  offer("1.4.0", package, key.sign(package));
  status = check();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, "ready");
  EXPECT_EQ(status->left_aside, named);
  EXPECT_EQ(status->error, std::nullopt);
  for (const auto& event : published()) {
    if (event["phase"] == "downloading" || event["phase"] == "ready") {
      EXPECT_EQ(event["left_aside"], named_json) << event.dump();
      EXPECT_EQ(event["error"], nullptr) << event.dump();
    }
  }
  EXPECT_EQ(times_logged(), 3u);

  // Removed by the user: the next check says nothing of it.
  fs::remove(aside);
  *app.state().updater.updater_status.lock() = {};
  *app.state().updater.ready_update.lock() = std::nullopt;
  server.answer_manifest(204, "");
  status = check();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, "up_to_date");
  EXPECT_TRUE(status->left_aside.empty());
  EXPECT_EQ(status->error, std::nullopt);
  EXPECT_EQ(published().back()["left_aside"], json::Json::array());
  EXPECT_EQ(times_logged(), 3u);
}

// A type-2 AppImage as its first bytes show it: an ELF file with the AppImage mark ('A',
// 'I', 2) at offset 8. `type` 1 is the older kind, 0 a plain ELF file.
std::string appimage_bytes(char type) {
  std::string bytes = {'\x7f', 'E', 'L', 'F', 2, 1, 1, 0};
  if (type) bytes += std::string("AI") + type;
  bytes.resize(4096, '\0');
  return bytes;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Starts a program in a process group of its own and waits for it; whatever has not ended
// within `bound` (a stuck or runaway run) is killed, all that it started with it. Answers
// its wait status, -1 when it did not start, nothing when it was killed.
std::optional<int> run_bounded(std::vector<std::string> args, std::vector<std::string> env, std::chrono::seconds bound) {
  std::vector<char*> argv = test::null_terminated(args), envp = test::null_terminated(env);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return -1;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  pid_t ended = 0;
  while ((ended = waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (ended == 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    return std::nullopt;
  }
  return ended == pid ? wstatus : -1;
}

// Runs the test helper's detection as the program at `program` with that environment, in a
// private mount namespace where `setup` (shell commands) ran first and `cleanup` runs
// after. Answers what it found. Whatever has not ended within `bound` (a stuck detection)
// is killed, all it started with it.
std::string detect_in_namespace(const fs::path& program, const std::vector<std::string>& env, const std::string& setup,
                                const fs::path& out, const std::string& cleanup = "",
                                std::chrono::seconds bound = 120s) {
  std::vector<std::string> args = {
      "/usr/bin/unshare", "--mount", "/bin/bash", "-ec",
      setup + "\n" + (cleanup.empty() ? "exec " : "") + quoted(program) + " --detect " + quoted(out) + "\n" + cleanup};
  fs::remove(out);
  const auto wstatus = run_bounded(std::move(args), env, bound);
  if (!wstatus) return "(not done within " + std::to_string(bound.count()) + " s)";
  if (!WIFEXITED(*wstatus) || WEXITSTATUS(*wstatus) != 0) return "(failed)";
  return test::read_text(out);
}

constexpr std::string_view kUnpacked = " is not a mount point, as when the image is unpacked to run";

std::string unconfirmed(const fs::path& image, const std::string& why) {
  return "the program does not update itself: it could not confirm that it runs from the AppImage " + image.string() +
         " (" + why + ")";
}

std::string inside_appdir(const fs::path& folder, const std::string& why) {
  return "the program does not update itself: it runs inside the AppDir " + folder.string() + " (" + why + ")";
}
const std::string kNoImage = "APPIMAGE names no AppImage that it was started from";
std::string not_served(const fs::path& appdir) {
  return "the process that serves the mount at " + appdir.string() +
         " does not hold it open, as when it took the image's place after the mount was made";
}

// Whether this kernel names the FUSE connection of a /dev/fuse descriptor in its fdinfo
// (6.1 does not; the check then falls back to any process that holds /dev/fuse open).
// Asked of a mount of a connection of its own, made in a private mount namespace from the
// folder `source` at `point`. TEST_FUSE_CONNECTION_IN_FDINFO=yes or no answers for it.
bool kernel_names_fuse_connections(const fs::path& source, const fs::path& point) {
  if (const char* given = std::getenv("TEST_FUSE_CONNECTION_IN_FDINFO")) return std::string_view(given) == "yes";
  test::FuseMirror probe(source);
  if (!probe.available()) return false;
  fs::create_directories(point);
  const std::string probe_command = "/usr/bin/unshare --mount /bin/sh -c \"/bin/mount -i -t fuse.probe -o ro," +
                                    probe.mount_options() + " probe " + quoted(point) +
                                    " && /bin/grep -q '^fuse_connection:' /proc/self/fdinfo/" +
                                    std::to_string(probe.device()) + "\"";
  return std::system(probe_command.c_str()) == 0;
}
constexpr std::string_view kNoConnectionInFdinfo =
    "this kernel names no FUSE connection in /proc/<pid>/fdinfo: the rows that need the mount's own server told "
    "apart from other holders of /dev/fuse did not run";

// An ordinary program with the AppImage mark written at offset 8.
void mark_as_appimage(const fs::path& program) {
  std::string bytes = test::read_text(program);
  bytes.replace(8, 3, std::string("AI\x02", 3));
  test::write_text(program, bytes);
  fs::permissions(program, fs::perms(0755));
}

// An AppImage's runtime serves the image's files through FUSE at a mount point of its own
// (APPDIR) and names the image in APPIMAGE: only when the program's file lies on that very
// mount, the mount was made from the image (the kernel lists it as the mount's source, or
// the mount serves the image's file system) and a FUSE server holds the image open does
// the program write over that image. A program inside APPDIR that cannot show that (a
// folder the image was unpacked into, a mount of another kind or of another mount
// namespace, a mount made from another file, a file put in the image's place) does not
// update itself and says why; nor does one inside an AppDir without APPIMAGE. Outside any
// AppDir the program is what it is without the variables.
TEST(UpdaterInstallation, AnAppImageIsTakenOnlyFromTheMountOfItsOwnImage) {
  test::TempDir dir;
  fake_package_managers(dir / "bin", "", "");
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const fs::path contents = dir / "contents";
  const fs::path empty = dir / "empty";
  const fs::path appdir = dir / "mount_App";
  const fs::path unpacked = dir / "appimage_extracted_App";
  const fs::path elsewhere = dir / "elsewhere";
  for (const auto& folder : {contents / "usr" / "bin", empty, appdir, unpacked / "usr" / "bin", elsewhere}) {
    fs::create_directories(folder);
  }
  for (const auto& at : {contents / "usr/bin/program", unpacked / "usr/bin/program", elsewhere / "program"}) {
    fs::copy_file(TVA_INSTALL_HELPER, at);
  }
  for (const auto& at : {contents / "AppRun", unpacked / "AppRun"}) test::write_text(at, "#!/bin/sh\n");
  const fs::path inside = appdir / "usr/bin/program";
  const fs::path through_namespace = dir / "program-elsewhere";
  const fs::path image = dir / "App.AppImage";
  const fs::path other = dir / "Other.AppImage";
  const fs::path marked = dir / "marked-program";
  const fs::path replaced = dir / "Replaced.AppImage";
  const fs::path type1 = dir / "Old.AppImage";
  const fs::path plain_elf = dir / "Plain.AppImage";
  const fs::path text = dir / "Text.AppImage";
  const fs::path link = dir / "Link.AppImage";
  for (const auto& at : {image, other, replaced}) test::write_text(at, appimage_bytes(2));
  fs::copy_file("/bin/true", marked);
  mark_as_appimage(marked);
  test::write_text(type1, appimage_bytes(1));
  test::write_text(plain_elf, appimage_bytes(0));
  test::write_text(text, "an AppImage");
  fs::create_symlink(image, link);
  // The other application's image is running too: its runtime holds it open.
  test::FuseMirror other_runtime(contents, other);
  // Images with a real file system at their end, for squashfuse to mount as an image's
  // runtime does: this application's files and another's.
  const fs::path squashed = dir / "Squashed.AppImage";
  const fs::path squashed_other = dir / "SquashedOther.AppImage";
  const bool squashfuse = access("/usr/bin/squashfuse", X_OK) == 0 && access("/usr/bin/mksquashfs", X_OK) == 0;
  for (const auto& [at, files] : {std::pair{squashed, contents}, std::pair{squashed_other, elsewhere}}) {
    if (!squashfuse) break;
    const fs::path file_system = dir / "fs.sqfs";
    ASSERT_EQ(std::system(("/usr/bin/mksquashfs " + quoted(files) + " " + quoted(file_system) +
                           " -quiet -noappend -no-progress >/dev/null")
                              .c_str()),
              0);
    fs::copy_file("/bin/true", at);
    mark_as_appimage(at);
    test::write_text(at, test::read_text(at) + test::read_text(file_system));
    fs::remove(file_system);
  }

  // other_namespace: the image's FUSE mount made in a mount namespace of its own, and the
  // program started from there through a link.
  // fuse_with_squashfuse: a FUSE mount of its own, in a case that needs squashfuse too.
  enum class Mount { none, fuse, fuse_with_squashfuse, squashfuse, other_namespace, bind, tmpfs, overlay };
  struct Case {
    fs::path program;
    Mount mount;
    std::optional<std::string> appdir, appimage;
    std::string found;
    fs::path at = {};           // where the mount is made; APPDIR's folder unless set
    std::string source = {};    // the FUSE mount's source; the image's path unless set
    fs::path served = {};       // the image that its server holds open; the image unless set
    std::string then = {};      // shell commands run after the mount
    std::string then_cleanup = {};  // and what ends what they started
  };
  auto refused = [](const fs::path& file, const std::string& why) { return "unknown: " + unconfirmed(file, why); };
  const std::string not_fuse = " is not the FUSE mount of an AppImage's runtime";
  const std::string not_its_mount = " is not the mount the program runs from";
  auto made_from = [&](const std::string& source) {
    return "the mount at " + appdir.string() + " was not made from it: its source is " + source +
           " and its file system is not the image's";
  };
  // Other processes that hold a file named like the image or a copy of it: a squashfuse
  // serving it at a mount of its own, or a process that only holds /dev/fuse open. Each
  // registers what ends it in `ends` (the namespace's shell ends them on its way out).
  const fs::path second_point = dir / "second_mount";
  fs::create_directories(second_point);
  const std::string offset = std::to_string(fs::file_size("/bin/true"));
  auto served_elsewhere = [&](const fs::path& file) {
    return "/usr/bin/squashfuse -f -o offset=" + offset + " " + quoted(file) + " " + quoted(second_point) +
           " & second=$!\nends=\"$ends $second\"\nuntil /bin/grep -q ' " + second_point.string() +
           " ' /proc/self/mountinfo; do\n  kill -0 $second; /bin/sleep 0.01\ndone";
  };
  const std::string end_served_elsewhere = "/bin/umount " + quoted(second_point) + "\nwait $second";
  auto held_with_fuse_device = [&](const fs::path& file) {
    return "exec 3<>/dev/fuse 4<" + quoted(file) +
           "\n/bin/sleep 600 & holder=$!\nends=\"$ends $holder\"\nexec 3>&- 4<&-";
  };
  const std::string end_held = "kill $holder; wait $holder 2>/dev/null || true";
  const fs::path copy = dir / "Copy.AppImage";
  const fs::path other_version = dir / "other-version" / squashed.filename();
  if (squashfuse) {
    fs::copy_file(squashed, copy);
    fs::create_directories(other_version.parent_path());
    fs::copy_file(squashed_other, other_version);
  }
  const std::vector<Case> cases = {
      // Its own image's mount, with or without a final "/", the image named through a link
      // or in another spelling, the mount's source given as the image's name.
      {inside, Mount::fuse, appdir.string(), image.string(), "appimage " + image.string()},
      {inside, Mount::fuse, appdir.string() + "/", image.string(), "appimage " + image.string()},
      {inside, Mount::fuse, appdir.string(), link.string(), "appimage " + image.string()},
      {inside, Mount::fuse, appdir.string(), (dir / "." / "bin" / ".." / "App.AppImage").string(),
       "appimage " + image.string()},
      {inside, Mount::fuse, appdir.string(), image.string(), "appimage " + image.string(), {}, "App.AppImage"},
      // Another application's image, running or not, and an ordinary program with the mark,
      // named while the program runs from the mount of its own image.
      {inside, Mount::fuse, appdir.string(), other.string(), refused(other, made_from(image.string()))},
      {inside, Mount::fuse, appdir.string(), marked.string(), refused(marked, made_from(image.string()))},
      {inside, Mount::fuse, appdir.string(), image.string(), refused(image, made_from("Other.AppImage")), {},
       "Other.AppImage"},
      // squashfuse's mount of an image at its file system's offset, which the kernel lists
      // by squashfuse's name: the image that it serves and no other.
      {inside, Mount::squashfuse, appdir.string(), squashed.string(), "appimage " + squashed.string()},
      {inside, Mount::squashfuse, appdir.string(), squashed_other.string(),
       refused(squashed_other, made_from("squashfuse"))},
      // The mount names the image but serves another file, or the image was replaced since.
      {inside, Mount::fuse, appdir.string(), image.string(), refused(image, not_served(appdir)), {}, {}, other},
      {inside, Mount::fuse, appdir.string(), replaced.string(), refused(replaced, not_served(appdir)), {}, replaced.string(),
       replaced, "/bin/cp " + quoted(replaced) + " " + quoted(dir / "new") + " && /bin/mv " + quoted(dir / "new") +
                     " " + quoted(replaced)},
      // A copy of the image served by a second squashfuse, a copy held by a process that
      // holds /dev/fuse open and serves nothing, another version of the program with the
      // image's name served by a squashfuse of its own while the mount lists its source by
      // name: each is held by a process with /dev/fuse open, none by the mount's server.
      {inside, Mount::squashfuse, appdir.string(), copy.string(), refused(copy, not_served(appdir)), {}, {}, {},
       served_elsewhere(copy), end_served_elsewhere},
      {inside, Mount::squashfuse, appdir.string(), copy.string(), refused(copy, not_served(appdir)), {}, {}, {},
       held_with_fuse_device(copy), end_held},
      {inside, Mount::fuse_with_squashfuse, appdir.string(), other_version.string(),
       refused(other_version, not_served(appdir)), {}, squashed.filename().string(), squashed,
       served_elsewhere(other_version), end_served_elsewhere},
      // Started from a mount of another mount namespace than the program's.
      {through_namespace, Mount::other_namespace, appdir.string(), image.string(),
       refused(image, "the mount it runs from is not one of this process's mounts")},
      // APPIMAGE naming something that is no AppImage's file.
      {inside, Mount::fuse, appdir.string(), type1.string(), refused(type1, "it is not a type-2 AppImage")},
      {inside, Mount::fuse, appdir.string(), plain_elf.string(), refused(plain_elf, "it is not a type-2 AppImage")},
      {inside, Mount::fuse, appdir.string(), text.string(), refused(text, "it is not a type-2 AppImage")},
      {inside, Mount::fuse, appdir.string(), (dir / "missing.AppImage").string(),
       refused(dir / "missing.AppImage", "there is no such file")},
      {inside, Mount::fuse, appdir.string(), dir.path().string(), refused(dir.path(), "it is not a regular file")},
      {inside, Mount::fuse, appdir.string(), inside.string(), refused(inside, "it lies inside " + appdir.string())},
      {inside, Mount::fuse, appdir.string(), "App.AppImage", refused("App.AppImage", "it is not an absolute path")},
      // APPDIR a folder further up or further down than the image's mount.
      {inside, Mount::fuse, "/", image.string(), refused(image, "/" + not_its_mount)},
      {inside, Mount::fuse, dir.path().string(), image.string(), refused(image, dir.path().string() + not_its_mount)},
      {inside, Mount::fuse, (appdir / "usr").string(), image.string(),
       refused(image, (appdir / "usr").string() + std::string(kUnpacked))},
      // Mounts that no AppImage's runtime makes.
      {inside, Mount::bind, appdir.string(), image.string(), refused(image, appdir.string() + not_fuse)},
      {inside, Mount::tmpfs, appdir.string(), image.string(), refused(image, appdir.string() + not_fuse)},
      {inside, Mount::overlay, appdir.string(), image.string(), refused(image, appdir.string() + not_fuse)},
      {"/dev/shm/usr/bin/program", Mount::tmpfs, "/dev/shm", image.string(), refused(image, "/dev/shm" + not_fuse),
       "/dev/shm"},
      // The image unpacked into a folder to run (extract-and-run).
      {unpacked / "usr/bin/program", Mount::none, unpacked.string(), image.string(),
       refused(image, unpacked.string() + std::string(kUnpacked))},
      // Inside an AppDir without APPIMAGE (an unpacked AppDir started through its AppRun),
      // or without APPDIR naming it: never a plain executable.
      {unpacked / "usr/bin/program", Mount::none, unpacked.string(), std::nullopt,
       "unknown: " + inside_appdir(unpacked, kNoImage)},
      {inside, Mount::fuse, appdir.string(), std::nullopt, "unknown: " + inside_appdir(appdir, kNoImage)},
      {unpacked / "usr/bin/program", Mount::none, std::nullopt, std::nullopt,
       "unknown: " + inside_appdir(unpacked, "it holds an AppRun")},
      {inside, Mount::fuse, std::nullopt, image.string(), "unknown: " + inside_appdir(appdir, "it holds an AppRun")},
      {inside, Mount::fuse, (dir / "mount").string(), image.string(),
       "unknown: " + inside_appdir(appdir, "it holds an AppRun")},
      // Outside any AppDir: an AppImage's environment that reached another program.
      {elsewhere / "program", Mount::fuse, appdir.string(), image.string(), "bin " + (elsewhere / "program").string()},
      {elsewhere / "program", Mount::none, std::nullopt, image.string(), "bin " + (elsewhere / "program").string()},
  };
  if (!other_runtime.available()) GTEST_SKIP() << "no /dev/fuse";
  bool squashfuse_missing = false;
  // The rows that expect the mount's own server refused need the kernel to say which
  // connection each /dev/fuse descriptor serves.
  const bool names_connections = kernel_names_fuse_connections(empty, dir / "probe_point");
  bool connection_rows_skipped = false;
  for (const auto& c : cases) {
    if (!names_connections && c.found.find(not_served(appdir)) != std::string::npos) {
      connection_rows_skipped = true;
      continue;
    }
    const fs::path at = c.at.empty() ? appdir : c.at;
    std::string cleanup;
    // The temporary folder is a mount point too (a bind mount onto itself).
    std::string setup = "/bin/mount --bind " + quoted(dir.path()) + " " + quoted(dir.path()) + "\n";
    std::optional<test::FuseMirror> fuse;
    switch (c.mount) {
      case Mount::none:
        break;
      case Mount::fuse_with_squashfuse:
        if (!squashfuse) {
          squashfuse_missing = true;
          continue;
        }
        [[fallthrough]];
      case Mount::fuse:
        fuse.emplace(contents, c.served.empty() ? image : c.served);
        setup += "/bin/mount -i -t fuse.App.AppImage -o ro," + fuse->mount_options() + " " +
                 quoted(c.source.empty() ? image : fs::path(c.source)) + " " + quoted(at) +
                 // Only the mount needed it: nothing started from here may serve the mount.
                 "\nexec " + std::to_string(fuse->device()) + ">&-";
        break;
      case Mount::squashfuse:
        if (!squashfuse) {
          squashfuse_missing = true;
          continue;
        }
        // In the foreground, so that the namespace's end waits for it.
        setup += "/usr/bin/squashfuse -f -o offset=" + std::to_string(fs::file_size("/bin/true")) + " " +
                 quoted(squashed) + " " + quoted(at) + " & served=$!\n" +
                 "ends=\"$ends $served\"\n" +
                 "until /bin/grep -q ' " + at.string() + " ' /proc/self/mountinfo; do\n" +
                 "  kill -0 $served; /bin/sleep 0.01\ndone";
        cleanup = "/bin/umount " + quoted(at) + "\nwait $served";
        break;
      case Mount::other_namespace:
        fuse.emplace(contents, image);
        setup += "/usr/bin/unshare --mount /bin/sh -c \"/bin/mount -i -t fuse.App.AppImage -o ro," +
                 fuse->mount_options() + " " + quoted(image) + " " + quoted(at) +
                 " && exec /bin/sleep 600\" & inner=$!\n" + "ends=\"$ends $inner\"\n" +
                 "until [ -e /proc/$inner/root" + quoted(inside) + " ]; do kill -0 $inner; /bin/sleep 0.01; done\n" +
                 "/bin/ln -s /proc/$inner/root" + quoted(inside) + " " + quoted(c.program);
        cleanup = "/bin/rm " + quoted(c.program) + "\n{ kill $inner; wait $inner; } 2>/dev/null || true";
        break;
      case Mount::bind:
        setup += "/bin/mount --bind " + quoted(contents) + " " + quoted(at);
        break;
      case Mount::tmpfs:
        setup += "/bin/mount -t tmpfs tmpfs " + quoted(at) + "\n/bin/cp -a " + quoted(contents) + "/. " + quoted(at);
        break;
      case Mount::overlay:
        setup += "/bin/mount -t overlay overlay -o lowerdir=" + contents.string() + ":" + empty.string() + " " +
                 quoted(at);
        break;
    }
    // Whatever the setup started ends with the namespace's shell.
    setup = "ends=\ntrap 'kill $ends 2>/dev/null || true' EXIT\n" + setup + "\n" + c.then;
    if (!c.then_cleanup.empty()) cleanup = c.then_cleanup + (cleanup.empty() ? "" : "\n" + cleanup);
    std::vector<std::string> env = {"PATH=" + (dir / "bin").string()};
    if (c.appdir) env.push_back("APPDIR=" + *c.appdir);
    if (c.appimage) env.push_back("APPIMAGE=" + *c.appimage);
    EXPECT_EQ(detect_in_namespace(c.program, env, setup, dir / "found", cleanup), c.found)
        << c.program << " " << static_cast<int>(c.mount) << " " << c.appdir.value_or("-") << " "
        << c.appimage.value_or("-") << " " << c.source;
  }
  if (connection_rows_skipped) GTEST_SKIP() << kNoConnectionInFdinfo;
  if (squashfuse_missing) GTEST_SKIP() << "no squashfuse or mksquashfs (scripts/setup): its cases did not run";
}

// The search for the image's server never looks up a file that another process holds: a
// FUSE server that was stopped while a process held one of its files (whose attributes its
// kernel cache no longer holds) delays nothing, and the check ends with its answer, the
// image's or the refusal after looking at every process.
TEST(UpdaterInstallation, AStoppedFuseServerElsewhereDoesNotHoldUpTheCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (access("/usr/bin/squashfuse", X_OK) != 0 || access("/usr/bin/mksquashfs", X_OK) != 0) {
    GTEST_SKIP() << "no squashfuse or mksquashfs (scripts/setup)";
  }
  test::TempDir dir;
  fake_package_managers(dir / "bin", "", "");
  const fs::path contents = dir / "contents";
  const fs::path users = dir / "users";
  const fs::path appdir = dir / "mount_App";
  const fs::path user_mount = dir / "user_mount";
  for (const auto& folder : {contents / "usr/bin", users, appdir, user_mount}) fs::create_directories(folder);
  fs::copy_file(TVA_INSTALL_HELPER, contents / "usr/bin/program");
  test::write_text(contents / "AppRun", "#!/bin/sh\n");
  test::write_text(users / "notes.txt", "the user's file");
  const fs::path users_file_system = dir / "users.sqfs";
  ASSERT_EQ(std::system(("/usr/bin/mksquashfs " + quoted(users) + " " + quoted(users_file_system) +
                         " -quiet -noappend -no-progress >/dev/null")
                            .c_str()),
            0);
  const fs::path image = dir / "App.AppImage";
  const fs::path unserved = dir / "Unserved.AppImage";
  for (const auto& at : {image, unserved}) test::write_text(at, appimage_bytes(2));
  const bool names_connections = kernel_names_fuse_connections(users, dir / "probe_point");

  for (const auto& [named, found] : {
           std::pair{image, "appimage " + image.string()},
           std::pair{unserved, "unknown: " + unconfirmed(unserved, not_served(appdir))},
       }) {
    if (!names_connections && named == unserved) GTEST_SKIP() << kNoConnectionInFdinfo;
    test::FuseMirror mirror(contents, image);
    if (!mirror.available()) GTEST_SKIP() << "no /dev/fuse";
    // The mount lists the named file as its source. The user's mount answers nothing once
    // its server is stopped: no attribute is cached.
    const std::string setup =
        "ends=\ntrap 'kill -KILL $ends 2>/dev/null || true' EXIT\n"
        "/bin/mount -i -t fuse.App.AppImage -o ro," + mirror.mount_options() + " " + quoted(named) + " " +
        quoted(appdir) + "\nexec " + std::to_string(mirror.device()) + ">&-\n" +
        "/usr/bin/squashfuse -f -o attr_timeout=0,entry_timeout=0 " + quoted(users_file_system) + " " +
        quoted(user_mount) + " & server=$!\nends=$server\n" +
        "until /bin/grep -q ' " + user_mount.string() + " ' /proc/self/mountinfo; do\n"
        "  kill -0 $server; /bin/sleep 0.01\ndone\n" +
        "/bin/sleep 600 < " + quoted(user_mount / "notes.txt") + " & user=$!\nends=\"$ends $user\"\n" +
        "until [ \"$(/bin/readlink /proc/$user/fd/0)\" = " + quoted(user_mount / "notes.txt") + " ]; do\n" +
        "  kill -0 $user; /bin/sleep 0.01\ndone\nkill -STOP $server";
    const std::string cleanup = "kill -KILL $ends\nwait 2>/dev/null || true\n/bin/umount -l " + quoted(user_mount);
    // The check's own limit is 2 s; 20 s is for a loaded machine.
    EXPECT_EQ(detect_in_namespace(appdir / "usr/bin/program",
                                  {"PATH=" + (dir / "bin").string(), "APPDIR=" + appdir.string(),
                                   "APPIMAGE=" + named.string()},
                                  setup, dir / "found", cleanup, 20s),
              found);
  }
}

// The program unpacked from its AppImage into a folder to run (extract-and-run) is a copy
// that the next start does not run: it does not update itself, the check says why before
// asking anything, and the page sees it.
TEST_F(Updater, AnUnpackedAppImageDoesNotUpdateItselfAndSaysWhy) {
  test::TempDir other;
  fake_package_managers(other / "bin", "", "");
  test::ScopedEnv path("PATH", (other / "bin").string());
  const fs::path running = fs::read_symlink("/proc/self/exe");
  const fs::path image = other / "App.AppImage";
  test::write_text(image, appimage_bytes(2));
  test::ScopedEnv appdir("APPDIR", running.parent_path().string());
  test::ScopedEnv appimage("APPIMAGE", image.string());
  expect_no_self_update(unconfirmed(image, running.parent_path().string() + std::string(kUnpacked)));
  EXPECT_EQ(updater::updates_install(app).error(), kernel::ApiError::other("no update is ready"));
  EXPECT_EQ(test::read_text(image), appimage_bytes(2));
}

// Started inside APPDIR without APPIMAGE (an unpacked AppDir through its AppRun), the
// program does not take its own file for a plain executable: no check, and the status says
// why.
TEST_F(Updater, AProgramInsideAppDirWithoutAnImageDoesNotUpdateItselfAndSaysWhy) {
  const fs::path running = fs::read_symlink("/proc/self/exe");
  test::ScopedEnv appdir("APPDIR", running.parent_path().string());
  test::ScopedEnv appimage("APPIMAGE", std::nullopt);
  expect_no_self_update(inside_appdir(running.parent_path(), kNoImage));
}

// The stand-in runtime's image serving `contents`: its program file with the type-2 mark
// and the folder named on its last line.
std::string runtime_image(const fs::path& contents) {
  std::string bytes = test::read_text(TVA_APPIMAGE_RUNTIME);
  bytes.replace(8, 3, std::string("AI\x02", 3));
  return bytes + "\n#contents:" + contents.string() + "\n";
}

// The AppRun of the test's images starts the program; a test may have it name another
// image, or start the program under gdb with the commands of a file
// ($TEST_GDB_COMMANDS, gdb's output to $TEST_GDB_LOG; the program it restarts into runs
// without). An image started a third time in a row by restarts ends at once (status 99):
// an install that wrongly answered ok does not restart for ever.
constexpr std::string_view kAppRun =
    "#!/bin/sh\n"
    "starts=$((${TEST_STARTS:-0} + 1))\n"
    "if [ $starts -gt 2 ]; then exit 99; fi\n"
    "export TEST_STARTS=$starts\n"
    "if [ -n \"$TEST_APPIMAGE\" ]; then export APPIMAGE=\"$TEST_APPIMAGE\"; fi\n"
    "if [ -n \"$TEST_NO_APPIMAGE\" ]; then unset APPIMAGE; fi\n"
    "if [ -n \"$TEST_GDB_COMMANDS\" ]; then\n"
    "  commands=\"$TEST_GDB_COMMANDS\"\n"
    "  unset TEST_GDB_COMMANDS\n"
    "  exec /usr/bin/gdb -nx -batch -x \"$commands\" --args \"$APPDIR/usr/bin/program\" \"$@\" "
    ">\"$TEST_GDB_LOG\" 2>&1\n"
    "fi\n"
    "exec \"$APPDIR/usr/bin/program\" \"$@\"\n";

// The files of an image at `contents`: the test helper as its program, started by the AppRun.
void make_image_contents(const fs::path& contents) {
  fs::create_directories(contents / "usr/bin");
  fs::copy_file(TVA_INSTALL_HELPER, contents / "usr/bin/program");
  test::write_text(contents / "AppRun", std::string(kAppRun));
  fs::permissions(contents / "AppRun", fs::perms(0755));
}

// Starts the image as a file in a mount namespace of its own, its program's update run
// against the server (writing to `out`), with `env` beside PATH and TMPDIR; answers the
// wait status.
int update_from_image(const fs::path& image, const FakeReleaseServer& server, const SigningKey& key,
                      const fs::path& out, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"/usr/bin/unshare", "--mount", image.string(), "--update",
                                   server.origin(),    key.public_setting(), out.string()};
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TMPDIR=" + image.parent_path().string()};
  environment.insert(environment.end(), env.begin(), env.end());
  fs::remove(out);
  return run_bounded(std::move(args), std::move(environment), 300s).value_or(-2);
}

// The real thing: an image started as a file, in a mount namespace of its own, mounts its
// files, starts the program inside, and the program checks, downloads and installs the
// offered update over that image and restarts into it (which mounts the new image's files
// and starts the new program with the same arguments). When the program inside was given
// another file as its image (another application's AppImage, an ordinary program with the
// mark) or none, nothing is written and the status says why; so it is when a newer
// download took the image's place between the check and the install.
TEST(UpdaterAppImage, AnImageStartedAsAFileUpdatesItselfAndRestartsIntoTheNewImage) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  test::TempDir dir;
  FakeReleaseServer server;
  SigningKey key;
  for (const char* name : {"old", "new"}) make_image_contents(dir / name);
  test::write_text(dir / "new" / "version", "1.4.0");
  const std::string old_image = runtime_image(dir / "old");
  const std::string new_image = runtime_image(dir / "new");
  server.answer_manifest(200, FakeReleaseServer::manifest("1.4.0", server.package_url(), key.sign(new_image)));
  server.serve_package(new_image);

  const fs::path image = dir / "App.AppImage";
  const fs::path other = dir / "Other.AppImage";
  const fs::path marked = dir / "marked-program";
  const fs::path out = dir / "out";
  struct Case {
    std::string variable;  // for the AppRun
    fs::path named;        // the file APPIMAGE names then
    std::string found;
    std::string image_after = {};  // the image's bytes after it; the old image's unless set
  };
  // A newer download moved into the image's place between the check and the install.
  const fs::path download = dir / "download";
  const std::string downloaded = runtime_image(dir / "new") + "#the user's own download\n";
  // The start of the status's reason: the mount the program runs from ...
  auto refusal = [](const fs::path& named) {
    std::string text = "error: " + unconfirmed(named, "the mount at ");
    text.pop_back();
    return text;
  };
  for (const auto& c : {
           Case{"", image, "restarted: 1.4.0 " + image.string() + " --update " + server.origin() + " " +
                               key.public_setting() + " " + out.string()},
           Case{"TEST_APPIMAGE=" + other.string(), other, refusal(other)},
           Case{"TEST_APPIMAGE=" + marked.string(), marked, refusal(marked)},
           Case{"TEST_NO_APPIMAGE=1", {}, "error: the program does not update itself: it runs inside the AppDir "},
           Case{"TEST_BEFORE_INSTALL=/bin/mv " + quoted(download) + " " + quoted(image), image,
                "error: " + std::string(updater::kChangedSinceCheck) + " (" + image.string() + " is another file now)",
                downloaded},
       }) {
    test::write_text(download, downloaded);
    test::write_text(image, old_image);
    fs::permissions(image, fs::perms(0755));
    test::write_text(other, runtime_image(dir / "old"));
    fs::copy_file("/bin/true", marked, fs::copy_options::overwrite_existing);
    mark_as_appimage(marked);
    const std::string other_before = test::read_text(other), marked_before = test::read_text(marked);
    std::vector<std::string> env;
    if (!c.variable.empty()) env.push_back(c.variable);
    const int wstatus = update_from_image(image, server, key, out, env);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << c.variable << " " << wstatus;

    const std::string found = fs::exists(out) ? test::read_text(out) : "(nothing)";
    if (c.variable.empty()) {
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(test::read_text(image), new_image);
      EXPECT_EQ(fs::status(image).permissions(), fs::perms(0755));
    } else {
      EXPECT_TRUE(found.starts_with(c.found)) << c.variable << ": " << found;
      EXPECT_EQ(test::read_text(image), c.image_after.empty() ? old_image : c.image_after) << c.variable;
      if (!c.named.empty() && c.image_after.empty()) {
        EXPECT_TRUE(found.ends_with(" its source is " + image.string() + " and its file system is not the image's)"))
            << found;
      }
    }
    EXPECT_EQ(test::read_text(other), other_before) << c.variable;
    EXPECT_EQ(test::read_text(marked), marked_before) << c.variable;
    // The runtimes removed their mount points; nothing else was left beside the images.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"App.AppImage", "Other.AppImage", "marked-program", "new", "old", "out"};
    if (c.image_after.empty()) expected.insert(expected.begin() + 2, "download");
    EXPECT_EQ(names, expected) << c.variable;
  }
  // Only the programs of their own image asked.
  EXPECT_EQ(server.manifest_requests().size(), 2u);
}


// An image's update killed between two of its system calls, as a user meets it: the image
// started as a file, its program run under gdb, which stops it at its renameat2 calls.
// Killed after the package was complete beside the image (at the exchange's entry), the
// next start's check, which confirms the image and finds nothing newer, removes the
// package. Killed between the exchange and the swap back, with a newer download the user
// had moved into the image's place just before the exchange, the download keeps its bytes
// under its name of its own through the next start's check and install of a later update.
TEST(UpdaterAppImage, AnUpdateKilledBetweenItsSystemCallsLeavesNoPackageAndTheUsersDownload) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  if (!gdb_works()) GTEST_SKIP() << kNoTracer;
  test::TempDir dir;
  FakeReleaseServer server;
  SigningKey key;
  for (const char* name : {"old", "offered", "later"}) make_image_contents(dir / name);
  test::write_text(dir / "later" / "version", "1.5.0");
  const std::string old_image = runtime_image(dir / "old");
  const std::string offered = runtime_image(dir / "offered");
  const std::string later = runtime_image(dir / "later");
  const std::string downloaded = later + "#the user's own download\n";
  // What a file of the folder holds, by name.
  const std::map<std::string, std::string> known = {
      {old_image, "the old image"}, {offered, "the offered update"}, {later, "the later update"},
      {downloaded, "the user's download"}};
  auto contents = [&](const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& name : names_in(folder)) {
      const std::string bytes = test::read_text(folder / name);
      files[name] = known.contains(bytes) ? known.at(bytes) : bytes;
    }
    return files;
  };
  struct Case {
    std::string what;
    bool download_moved_in;  // and the install killed at the swap back, else at the exchange
  };
  for (const auto& c : {Case{"killed with its package complete", false},
                        Case{"killed between the exchange and the swap back", true}}) {
    const fs::path place = dir / (c.download_moved_in ? "moved-in" : "complete");
    fs::create_directories(place);
    const fs::path image = place / "App.AppImage", download = place / "download", out = place / "out";
    const fs::path commands = dir / "gdb-commands", log = dir / "gdb.log";
    test::write_text(image, old_image);
    fs::permissions(image, fs::perms(0755));
    test::write_text(download, downloaded);
    test::write_text(commands, "set pagination off\nset confirm off\ncatch syscall renameat2\nrun\n" +
                                   (c.download_moved_in ? "shell /bin/mv " + quoted(download) + " " + quoted(image) +
                                                              "\ncontinue\ncontinue\nkill\n"
                                                        : "kill\n"));
    server.answer_manifest(200, FakeReleaseServer::manifest("1.4.0", server.package_url(), key.sign(offered)));
    server.serve_package(offered);
    update_from_image(image, server, key, out,
                      {"TEST_GDB_COMMANDS=" + commands.string(), "TEST_GDB_LOG=" + log.string(),
                       "HOME=" + dir.path().string(), "ASAN_OPTIONS=detect_leaks=0"});
    const std::string told = test::read_text(log);
    EXPECT_NE(told.find("killed]"), std::string::npos) << c.what << ": " << told;
    EXPECT_FALSE(fs::exists(out)) << c.what;
    // The killed install left its package beside the image, and where it was stopped, the
    // download out of the image's place.
    auto left = contents(place);
    EXPECT_EQ(left["App.AppImage"], c.download_moved_in ? "the offered update" : "the old image") << c.what;
    if (c.download_moved_in) {
      EXPECT_EQ(left[".App.AppImage.moved-aside"], "the user's download") << c.what;
    }
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const auto& file) {
      return file.first.starts_with(".App.AppImage.tmp") && file.second == "the offered update";
    })) << c.what;

    // The next start: nothing newer, or a later update.
    if (c.download_moved_in) {
      server.answer_manifest(200, FakeReleaseServer::manifest("1.5.0", server.package_url(), key.sign(later)));
      server.serve_package(later);
    } else {
      server.answer_manifest(204, "");
    }
    const int wstatus = update_from_image(image, server, key, out, {});
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << c.what << " " << wstatus;
    if (c.download_moved_in) {
      EXPECT_EQ(contents(place), (std::map<std::string, std::string>{
                                     {"App.AppImage", "the later update"},
                                     {".App.AppImage.moved-aside", "the user's download"},
                                     {"out", "restarted: 1.5.0 " + image.string() + " --update " + server.origin() +
                                                 " " + key.public_setting() + " " + out.string()}}))
          << c.what;
    } else {
      EXPECT_EQ(contents(place), (std::map<std::string, std::string>{
                                     {"App.AppImage", "the old image"},
                                     {"download", "the user's download"},
                                     {"out", "error: none"}}))
          << c.what;
    }
  }
}
}  // namespace
