#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "setup_fixture.hpp"
#include "support/eventually.hpp"
#include "tools/install.hpp"
#include "tools/suite.hpp"

namespace tolvara::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kDigest = std::string(64, 'a');

TEST(CompareVersions, Precedence) {
  using std::strong_ordering;
  struct Case {
    std::string a, b;
    strong_ordering expected;
  };
  const Case cases[] = {
      {"1.10.0", "1.2.0", strong_ordering::greater},
      {"1.2.0", "1.2.0", strong_ordering::equal},
      {"1.2.0-rc.1", "1.2.0", strong_ordering::less},
      {"1.2.0-rc.2", "1.2.0-rc.10", strong_ordering::less},
      {"1.2.0-alpha", "1.2.0-1", strong_ordering::greater},
      {"1.2.0-alpha", "1.2.0-alpha.1", strong_ordering::less},
      {"1.3.0-beta", "1.2.9", strong_ordering::greater},
      {"1.2.0+b.2", "1.2.0+b.10", strong_ordering::less},
      {"1.2.0", "1.2.0+b", strong_ordering::less},
      {"banana", "0.0.1", strong_ordering::less},
      {"0.0.1", "v1.0.0", strong_ordering::greater},
      {"abc", "abd", strong_ordering::less},
      {"ab", "abc", strong_ordering::less},
      {"01.2.3", "1.2.3", strong_ordering::less},  // a leading zero does not read
      {"18446744073709551615.0.0", "18446744073709551614.9.9", strong_ordering::greater},
  };
  for (const auto& c : cases) EXPECT_TRUE(tools::compare_versions(c.a, c.b) == c.expected) << c.a << " " << c.b;
}

TEST(ShellQuote, SingleQuotesClosedAndReopened) {
  EXPECT_EQ(tools::shell_quote("plain"), "'plain'");
  EXPECT_EQ(tools::shell_quote("it's $HOME `x`"), "'it'\\''s $HOME `x`'");
  EXPECT_EQ(tools::shell_quote(""), "''");
}

TEST(ReleaseFiles, FirstThatSuitsThisSystem) {
  std::vector<tools::ReleaseFile> files = {
      {"linux-arm64", "appimage", "a", 1, "", ""},
      {"linux-x64", "archive", "b", 1, "", ""},
      {"linux-x64", "appimage", "c", 1, "", ""},
      {"linux-x64", "appimage", "d", 1, "", ""},
  };
  EXPECT_EQ(tools::release_file_for_system(files)->name, "c");
  files.resize(2);
  EXPECT_FALSE(tools::release_file_for_system(files));
}

TEST(ReadRelease, AllMembersRequired) {
  auto ok = tools::read_release(json::parse(R"({"version": "1.0.0", "extra": 1, "files": [
    {"platform": "linux-x64", "kind": "appimage", "name": "n", "size": 5, "url": "u", "sha256": "s"}]})")
                                    .value());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->files.at(0).size, 5u);
  for (std::string bad : {R"({"files": []})", R"({"version": "1", "files": {}})",
                          R"({"version": "1", "files": [{"platform": "p", "kind": "k", "name": "n", "url": "u",
                              "sha256": "s"}]})",
                          R"({"version": "1", "files": [{"platform": "p", "kind": "k", "name": "n", "size": -1,
                              "url": "u", "sha256": "s"}]})"}) {
    EXPECT_FALSE(tools::read_release(json::parse(bad).value())) << bad;
  }
}

TEST(IdeScript, LineByLine) {
  tools::IdeRelease ide{{"1.4.0", {}},
                        {"linux-x64", "appimage", "tolvara-ide.AppImage", 9, "https://x.example/it's", "ABCDEF" + kDigest.substr(6)}};
  EXPECT_EQ(tools::ide_install_script(ide, "en"),
            "set -e\n"
            "mkdir -p \"$HOME/.local/bin\" \"$HOME/.local/share/tolvara-ide\"\n"
            "echo \"TOLVARA Desktop 1.4.0\"\n"
            "curl -fL --retry 2 -o \"$HOME/.local/bin/tolvara-ide.new\" 'https://x.example/it'\\''s'\n"
            "echo \"abcdef" +
                kDigest.substr(6) +
                "  $HOME/.local/bin/tolvara-ide.new\" | sha256sum -c - || { rm -f \"$HOME/.local/bin/tolvara-ide.new\"; "
                "echo \"::tva::fail::ide::The downloaded file does not match its sha256: nothing was installed.\"; "
                "exit 1; }\n"
                "chmod 755 \"$HOME/.local/bin/tolvara-ide.new\"\n"
                "mv \"$HOME/.local/bin/tolvara-ide.new\" \"$HOME/.local/bin/tolvara-ide\"\n"
                "echo \"1.4.0\" > \"$HOME/.local/share/tolvara-ide/VERSION\"\n"
                "echo \"::tva::ok::ide::$HOME/.local/bin/tolvara-ide\"\n");
  EXPECT_THAT(tools::ide_install_script(ide, "vi"), HasSubstr("::tva::fail::ide::File tải về không khớp sha256: chưa cài gì."));
}

// ---- The commands, through the command table -----------------------------------------------

class SuiteTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    if (IsSkipped()) return;
    system_root = tmp.path() / "system";
    tools::set_suite_system({.system_ide = system_root / "usr/bin/tolvara-ide",
                             .dpkg_query = system_root / "usr/bin/dpkg-query",
                             .code_paths = {system_root / "usr/bin/code", system_root / "snap/bin/code"},
                             .agent_limit = std::chrono::seconds(5),
                             .dpkg_limit = std::chrono::seconds(5)});
  }
  void TearDown() override {
    tools::set_suite_system({});
    SetupTest::TearDown();
  }

  void executable(const fs::path& path, const std::string& text) {
    write_text(path, text);
    fs::permissions(path, fs::perms::owner_all);
  }

  std::string download_path(const std::string& version, const std::string& name) const {
    return "/api/v1/agent/releases/ide/download/" + version + "/" + name;
  }

  static Json file_json(const std::string& url, const std::string& sha256, std::uint64_t size,
                        const std::string& name = "tolvara-ide.AppImage") {
    return Json{{"platform", "linux-x64"}, {"kind", "appimage"}, {"name", name},
                {"size", size},            {"url", url},         {"sha256", sha256}};
  }

  void ide_release(const std::string& version, const Json& file) {
    service->on("GET", "/api/v1/agent/releases/ide/latest",
                Answer::data(Json{{"version", version}, {"files", Json::array({file})}}));
  }

  // A release whose file is at the service's download address.
  void good_ide_release(const std::string& sha256, std::uint64_t size = 1048577) {
    ide_release("1.4.0", file_json(service->origin() + download_path("1.4.0", "tolvara-ide.AppImage"), sha256, size));
  }

  Json apps() {
    kernel::Reply r = call("suite_apps");
    EXPECT_TRUE(r.ok) << json::compact(r.value);
    return r.value;
  }

  fs::path system_root;
};

TEST_F(SuiteTest, NothingInstalledAndNoService) {
  EXPECT_EQ(json::compact(apps()),
            R"([{"id":"cli","installed":false,"version":null,"path":null,"latest":null,"update":false,"can_install":true,"editors":[]},)"
            R"({"id":"ide","installed":false,"version":null,"path":null,"latest":null,"update":false,"can_install":false,"editors":[]},)"
            R"({"id":"extension","installed":false,"version":null,"path":null,"latest":null,"update":false,"can_install":false,"editors":[]}])");
  // Both releases were asked for, without a version and without a sign-in.
  auto cli = service->requests("GET", "/api/v1/agent/releases/cli/latest");
  ASSERT_EQ(cli.size(), 1u);
  EXPECT_EQ(cli[0].query, "platform=linux-x64");
  EXPECT_EQ(cli[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(service->count("GET", "/api/v1/agent/releases/ide/latest"), 1u);
}

TEST_F(SuiteTest, EverythingFound) {
  executable(bin() / "tolvara", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'tolvara 1.2.3+build.5 (linux)'\n");
  executable(home.path() / ".local/bin/tolvara-ide", "#!/bin/sh\n");
  write_text(home.path() / ".local/share/tolvara-ide/VERSION", "  1.4.0-rc.1\n");
  write_text(home.path() / ".cursor/extensions/extensions.json",
             R"([{"identifier": {"id": "other.ext"}, "version": "9.9.9"},
                 {"identifier": {"id": "Tolvara.Tolvara-Agent"}, "version": "1.2.0"}])");
  write_text(home.path() / ".vscode-oss/extensions/extensions.json",
             R"([{"identifier": {"id": "tolvara.tolvara-agent"}},
                 {"identifier": {"id": "tolvara.tolvara-agent"}, "version": "1.10.0"}])");
  write_text(home.path() / ".vscode/extensions/extensions.json", R"({"not": "a list"})");
  executable(system_root / "snap/bin/code", "#!/bin/sh\n");
  service->on("GET", "/api/v1/agent/releases/cli/latest", Answer::data(Json{{"version", "1.3.0"}, {"files", Json::array()}}));
  // A file for this system is enough to offer the install; its checks come with the install.
  ide_release("1.4.0", file_json("https://elsewhere.example/x", kDigest, 5));

  Json list = apps();
  EXPECT_EQ(json::compact(list[0]),
            R"({"id":"cli","installed":true,"version":"1.2.3+build.5","path":")" + (bin() / "tolvara").string() +
                R"(","latest":"1.3.0","update":true,"can_install":true,"editors":[]})");
  EXPECT_EQ(json::compact(list[1]),
            R"({"id":"ide","installed":true,"version":"1.4.0-rc.1","path":")" +
                (home.path() / ".local/bin/tolvara-ide").string() +
                R"(","latest":"1.4.0","update":true,"can_install":true,"editors":[]})");
  EXPECT_EQ(json::compact(list[2]),
            R"({"id":"extension","installed":true,"version":"1.10.0","path":null,"latest":null,"update":false,"can_install":true,"editors":["Cursor","VSCodium"]})");
  // The versions went along, escaped.
  EXPECT_EQ(service->requests("GET", "/api/v1/agent/releases/cli/latest")[0].query,
            "platform=linux-x64&current_version=1.2.3%2Bbuild.5");
  EXPECT_EQ(service->requests("GET", "/api/v1/agent/releases/ide/latest")[0].query,
            "platform=linux-x64&current_version=1.4.0-rc.1");
}

TEST_F(SuiteTest, VersionsThatDoNotRead) {
  executable(home.path() / ".local/bin/tolvara", "#!/bin/sh\necho 'tolvara-cli 1.2.3'\n");
  executable(home.path() / ".local/bin/tolvara-ide", "#!/bin/sh\n");
  write_text(home.path() / ".local/share/tolvara-ide/VERSION", "latest\n");
  service->on("GET", "/api/v1/agent/releases/cli/latest", Answer::data(Json{{"version", "1.3.0"}, {"files", Json::array()}}));
  Json list = apps();
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(list[0]["path"], (home.path() / ".local/bin/tolvara").string());
  EXPECT_TRUE(list[0]["version"].is_null());
  EXPECT_EQ(list[0]["update"], false);
  EXPECT_TRUE(list[1]["version"].is_null());
  EXPECT_EQ(list[1]["update"], false);
  EXPECT_EQ(service->requests("GET", "/api/v1/agent/releases/cli/latest")[0].query, "platform=linux-x64");

  // An agent that hangs counts as one without a version.
  executable(home.path() / ".local/bin/tolvara", "#!/bin/sh\necho 'tolvara 1.2.3'\nexec sleep 30\n");
  auto system = tools::SuiteSystem{.system_ide = system_root / "usr/bin/tolvara-ide",
                                   .dpkg_query = system_root / "usr/bin/dpkg-query",
                                   .code_paths = {},
                                   .agent_limit = std::chrono::milliseconds(300),
                                   .dpkg_limit = std::chrono::seconds(5)};
  tools::set_suite_system(system);
  list = apps();
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_TRUE(list[0]["version"].is_null());
}

TEST_F(SuiteTest, SystemPackageIde) {
  executable(system_root / "usr/bin/tolvara-ide", "#!/bin/sh\n");
  const fs::path asked = tmp.path() / "dpkg-args";
  executable(system_root / "usr/bin/dpkg-query",
             "#!/bin/sh\nprintf '%s|' \"$@\" > '" + asked.string() + "'\nprintf ' 2.0.0-1~deb12 \\n'\n");
  auto ide = tools::installed_ide();
  ASSERT_TRUE(ide);
  EXPECT_EQ(ide->path, (system_root / "usr/bin/tolvara-ide").string());
  EXPECT_EQ(ide->version, "2.0.0-1~deb12");
  EXPECT_EQ(read_text(asked), "-W|-f=${Version}|tolvara-ide|");

  executable(system_root / "usr/bin/dpkg-query", "#!/bin/sh\necho 2.0.0\nexit 1\n");
  EXPECT_EQ(tools::installed_ide()->version, std::nullopt);
  EXPECT_EQ(tools::installed_ide_path(), (system_root / "usr/bin/tolvara-ide").string());

  // The home folder's own IDE comes first.
  executable(home.path() / ".local/bin/tolvara-ide", "#!/bin/sh\n");
  EXPECT_EQ(tools::installed_ide()->path, (home.path() / ".local/bin/tolvara-ide").string());
}

TEST_F(SuiteTest, OpenIdeNeedsOne) {
  EXPECT_EQ(outcome("suite_open_ide"),
            R"(error {"kind":"other","status":null,"code":null,"message":"TOLVARA Desktop is not installed"})");
  const fs::path started = tmp.path() / "started";
  executable(home.path() / ".local/bin/tolvara-ide",
             "#!/bin/sh\n[ $# = 0 ] && [ ! -t 0 ] && echo yes > '" + started.string() + "'\n");
  EXPECT_EQ(outcome("suite_open_ide"), "ok null");
  // The file is there before its line is: wait for what the IDE wrote.
  EXPECT_TRUE(test::eventually([&] { return read_text(started) == "yes\n"; })) << read_text(started);
}

TEST_F(SuiteTest, InstallInfo) {
  auto info = [this](const std::string& id) { return outcome("suite_install_info", Json{{"id", id}}); };
  EXPECT_EQ(info("cli"), R"(ok {"command":"curl -fsSL ')" + service->origin() + R"(/api/v1/agent/install.sh' | sh"})");
  good_ide_release("ABCDEF" + kDigest.substr(6), 1048577);
  EXPECT_EQ(info("ide"), R"(ok {"command":"TOLVARA Desktop 1.4.0: )" + service->origin() +
                             download_path("1.4.0", "tolvara-ide.AppImage") + " (2 MB, sha256 ABCDEF" +
                             kDigest.substr(6) + R"x()"})x");
  good_ide_release(kDigest, 1048576);
  EXPECT_THAT(info("ide"), HasSubstr("(1 MB, sha256"));
  EXPECT_EQ(info("extension"),
            R"(error {"kind":"other","status":null,"code":null,"message":"VS Code's `code` command was not found"})");
  executable(system_root / "usr/bin/code", "#!/bin/sh\n");
  EXPECT_EQ(info("extension"), R"(ok {"command":"')" + (system_root / "usr/bin/code").string() +
                                   R"(' --install-extension tolvara.tolvara-agent --force"})");
  executable(bin() / "code", "#!/bin/sh\n");
  EXPECT_THAT(info("extension"), HasSubstr((bin() / "code").string()));
  EXPECT_EQ(info("ide-beta"), R"(error {"kind":"other","status":null,"code":null,"message":"unknown TOLVARA app"})");
}

TEST_F(SuiteTest, IdeReleasesThatAreRefused) {
  const std::string good = service->origin() + download_path("1.4.0", "tolvara-ide.AppImage");
  struct Case {
    std::string what, version;
    Json file;
  };
  const Case cases[] = {
      {"another folder", "1.4.0",
       file_json(service->origin() + "/api/v1/agent/releases/cli/download/1.4.0/tolvara-ide.AppImage", kDigest, 5)},
      {"another version's folder", "1.4.0",
       file_json(service->origin() + download_path("1.3.0", "tolvara-ide.AppImage"), kDigest, 5)},
      {"another host", "1.4.0", file_json("https://cdn.example" + download_path("1.4.0", "tolvara-ide.AppImage"), kDigest, 5)},
      {"63-digit digest", "1.4.0", file_json(good, kDigest.substr(1), 5)},
      {"digest with a non-hex digit", "1.4.0", file_json(good, "g" + kDigest.substr(1), 5)},
      {"empty file", "1.4.0", file_json(good, kDigest, 0)},
      {"name with a slash", "1.4.0", file_json(service->origin() + download_path("1.4.0", "a/b"), kDigest, 5, "a/b")},
      {"name of the folder above", "1.4.0", file_json(service->origin() + download_path("1.4.0", ".."), kDigest, 5, "..")},
      {"version that does not read", "latest", file_json(service->origin() + download_path("latest", "x"), kDigest, 5, "x")},
  };
  const std::string refused =
      R"(error {"kind":"other","status":null,"code":null,"message":"no TOLVARA Desktop release for this system yet"})";
  for (const auto& c : cases) {
    ide_release(c.version, c.file);
    EXPECT_EQ(outcome("suite_install_info", Json{{"id", "ide"}}), refused) << c.what;
    EXPECT_EQ(outcome("suite_install", Json{{"id", "ide"}, {"lang", "en"}}), refused) << c.what;
  }
  service->on("GET", "/api/v1/agent/releases/ide/latest", Answer::text(200, "{\"data\": {\"version\": \"1.0.0\"}}"));
  EXPECT_EQ(outcome("suite_install_info", Json{{"id", "ide"}}), refused);
  service->on("GET", "/api/v1/agent/releases/ide/latest", Answer::error(500, std::nullopt, std::nullopt));
  EXPECT_EQ(outcome("suite_install_info", Json{{"id", "ide"}}), refused);
  EXPECT_TRUE(shell->all_events().empty());  // nothing was started
}

// The real script, curl and sha256sum, against the fake service's download.
TEST_F(SuiteTest, IdeInstallChecksTheDigest) {
  const std::string payload = "#!/bin/sh\necho new ide\n";
  service->on("GET", download_path("1.4.0", "tolvara-ide.AppImage"), Answer::text(200, payload, "application/octet-stream"));
  const fs::path installed = home.path() / ".local/bin/tolvara-ide";
  const fs::path version = home.path() / ".local/share/tolvara-ide/VERSION";
  write_text(installed, "old ide");
  write_text(version, "1.3.0\n");

  // A digest that does not match: the old IDE stays, and the run says why.
  good_ide_release(kDigest);
  kernel::Reply r = call("suite_install", Json{{"id", "ide"}, {"lang", "en"}});
  ASSERT_TRUE(r.ok) << json::compact(r.value);
  std::uint64_t run = r.value.get<std::uint64_t>();
  Json done = shell->wait_done(run);
  EXPECT_EQ(done["code"], 1);
  bool marked = false;
  for (const auto& line : shell->lines(run)) {
    if (line["level"] == "fail") {
      marked = true;
      EXPECT_EQ(line["step"], "ide");
      EXPECT_EQ(line["text"], "The downloaded file does not match its sha256: nothing was installed.");
    }
  }
  EXPECT_TRUE(marked);
  EXPECT_EQ(read_text(installed), "old ide");
  EXPECT_EQ(read_text(version), "1.3.0\n");
  EXPECT_FALSE(fs::exists(home.path() / ".local/bin/tolvara-ide.new"));

  // The right digest (published in upper case): installed, executable, VERSION written last.
  std::string digest = encoding::hex_lower(encoding::sha256(payload));
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  good_ide_release(digest);
  r = call("suite_install", Json{{"id", "ide"}, {"lang", "vi"}});
  ASSERT_TRUE(r.ok) << json::compact(r.value);
  run = r.value.get<std::uint64_t>();
  done = shell->wait_done(run);
  EXPECT_EQ(done["code"], 0) << json::compact(done);
  EXPECT_EQ(read_text(installed), payload);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read_text(version), "1.4.0\n");
  auto lines = shell->lines(run);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["level"], "ok");
  EXPECT_EQ(lines.back()["text"], installed.string());
  EXPECT_FALSE(fs::exists(home.path() / ".local/bin/tolvara-ide.new"));
  EXPECT_EQ(tools::installed_ide()->version, "1.4.0");
}

// The agent's installer is downloaded whole before it runs; a failed download fails the run.
TEST_F(SuiteTest, AgentInstallRunsTheServicesInstaller) {
  service->on("GET", "/api/v1/agent/install.sh", Answer::text(200, "echo installing the agent\n", "text/x-sh"));
  kernel::Reply r = call("suite_install", Json{{"id", "cli"}, {"lang", "en"}});
  ASSERT_TRUE(r.ok) << json::compact(r.value);
  std::uint64_t run = r.value.get<std::uint64_t>();
  EXPECT_EQ(shell->wait_done(run)["code"], 0);
  EXPECT_THAT(shell->texts(run), ElementsAre("installing the agent"));

  service->on("GET", "/api/v1/agent/install.sh", Answer::text(404, "echo this must not run\n"));
  r = call("suite_install", Json{{"id", "cli"}, {"lang", "en"}});
  ASSERT_TRUE(r.ok);
  run = r.value.get<std::uint64_t>();
  EXPECT_NE(shell->wait_done(run)["code"], 0);
  EXPECT_THAT(shell->texts(run), ::testing::Not(::testing::Contains("this must not run")));
}

TEST_F(SuiteTest, ExtensionInstallUsesTheEditorsCommand) {
  EXPECT_EQ(outcome("suite_install", Json{{"id", "extension"}, {"lang", "en"}}),
            R"(error {"kind":"other","status":null,"code":null,"message":"VS Code's `code` command was not found"})");
  put_program("code", "#!/bin/sh\necho \"code $*\"\n");
  kernel::Reply r = call("suite_install", Json{{"id", "extension"}, {"lang", "en"}});
  ASSERT_TRUE(r.ok);
  std::uint64_t run = r.value.get<std::uint64_t>();
  EXPECT_EQ(shell->wait_done(run)["code"], 0);
  EXPECT_THAT(shell->texts(run), ElementsAre("code --install-extension tolvara.tolvara-agent --force"));
  EXPECT_EQ(outcome("suite_install", Json{{"id", "nope"}, {"lang", "en"}}),
            R"(error {"kind":"other","status":null,"code":null,"message":"unknown TOLVARA app"})");
}

}  // namespace
}  // namespace tolvara::test
