#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup_fixture.hpp"
#include "tools/install.hpp"

namespace tolvara::test {
namespace {

using ::testing::ElementsAre;

const std::string kEnglish =
    "Node.js (npm) is needed first: install it from https://nodejs.org/en/download, then click Install again.";
const std::string kVietnamese = "Cần cài Node.js (npm) trước: tải ở https://nodejs.org/en/download rồi bấm Cài lại.";

const tools::InstallerRow& row(std::string_view id) {
  const tools::InstallerRow* found = tools::find_installer(id);
  if (!found) throw std::runtime_error("no installer row " + std::string(id));
  return *found;
}

TEST(InstallScripts, NpmRowsCheckForNpmFirst) {
  const std::string script = *tools::install_script_for(row("codex"), "en");
  EXPECT_EQ(script,
            "if ! command -v npm >/dev/null 2>&1; then\n"
            "  echo '::tva::fail::node::" +
                kEnglish +
                "'\n"
                "  exit 1\n"
                "fi\n"
                "npm install -g @openai/codex\n");
  for (std::string lang : {"vi", "", "EN", "en-US"}) {
    EXPECT_THAT(*tools::install_script_for(row("crush"), lang),
                ::testing::HasSubstr("  echo '::tva::fail::node::" + kVietnamese + "'\n"))
        << lang;
  }
}

TEST(InstallScripts, VendorInstallersAreDownloadedBeforeTheyRun) {
  EXPECT_EQ(*tools::install_script_for(row("aider"), "en"),
            "set -e\n"
            "curl --proto '=https' --proto-redir '=https' --tlsv1.2 -LsSf -o \"${0%/*}/installer.sh\" "
            "'https://aider.chat/install.sh'\n"
            "sh \"${0%/*}/installer.sh\"\n");
  EXPECT_EQ(*tools::install_script_for(row("goose"), "vi"),
            "set -e\n"
            "curl --proto '=https' --proto-redir '=https' --tlsv1.2 -fsSL -o \"${0%/*}/installer.sh\" "
            "'https://github.com/block/goose/releases/download/stable/download_cli.sh'\n"
            "CONFIGURE=false bash \"${0%/*}/installer.sh\"\n");
}

// The command line shown before an install and the parts the script is made of are one.
TEST(InstallScripts, ShellRowsAreTheirParts) {
  for (const auto& r : tools::tool_installers()) {
    if (r.method != tools::InstallMethod::shell) {
      EXPECT_TRUE(r.installer_url.empty() && r.curl_options.empty() && r.runs_with.empty()) << r.tool_id;
      continue;
    }
    EXPECT_EQ(r.text, "curl " + std::string(r.curl_options) + " " + std::string(r.installer_url) + " | " +
                          std::string(r.runs_with))
        << r.tool_id;
    EXPECT_TRUE(r.installer_url.starts_with("https://")) << r.tool_id;
  }
}

class InstallTest : public SetupTest {
 protected:
  // Runs see the test's own programs and nothing of the system's.
  void only_own_programs() {
    search_path = bin().string();
    apply_settings();
  }

  // Starts the tool's installation; its run number, 0 when it did not start.
  std::uint64_t install(const std::string& id, const std::string& lang) {
    kernel::Reply r = call("install_tool", {{"toolId", id}, {"lang", lang}});
    EXPECT_TRUE(r.ok) << json::compact(r.value);
    return r.ok ? r.value.get<std::uint64_t>() : 0;
  }
};

TEST_F(InstallTest, ToolsWithoutAnInstaller) {
  for (std::string id : {"kilo", "Codex", "no-such-tool", ""}) {
    EXPECT_EQ(
        outcome("install_tool", {{"toolId", id}, {"lang", "en"}}),
        R"(error {"kind":"other","status":null,"code":null,"message":"this tool has no installer for this system"})")
        << id;
  }
  EXPECT_TRUE(shell->all_events().empty());
}

TEST_F(InstallTest, WithoutNpmTheRunTellsToInstallNodeFirst) {
  only_own_programs();
  auto run = install("gemini-cli", "en");
  ASSERT_NE(run, 0u);
  EXPECT_EQ(shell->wait_done(run)["code"], 1);
  auto lines = shell->lines(run);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "fail");
  EXPECT_EQ(lines[0]["step"], "node");
  EXPECT_EQ(lines[0]["text"], kEnglish);
}

TEST_F(InstallTest, NpmRowsRunNpmInstall) {
  put_program("npm", "#!/bin/sh\necho \"npm $*\"\nexit 4\n");
  only_own_programs();
  auto run = install("qwen-code", "vi");
  ASSERT_NE(run, 0u);
  EXPECT_EQ(shell->wait_done(run)["code"], 4);
  EXPECT_THAT(shell->texts(run), ElementsAre("npm install -g @qwen-code/qwen-code"));
}

TEST_F(InstallTest, AFailedDownloadIsAFailedRun) {
  put_program("curl", "#!/bin/sh\nexit 22\n");
  link_program("sh", "/bin/sh");
  only_own_programs();
  auto run = install("aider", "en");
  ASSERT_NE(run, 0u);
  EXPECT_EQ(shell->wait_done(run)["code"], 22);
  EXPECT_TRUE(shell->lines(run).empty());
  EXPECT_TRUE(shell->lines(run, true).empty());
}

TEST_F(InstallTest, TheDownloadedInstallerRunsFromTheRunsFolder) {
  // A curl that records how it was asked and "downloads" a small installer.
  put_program("curl",
              "#!/bin/bash\n"
              "printf '%s\\n' \"$@\" > \"$HOME/curl-args\"\n"
              "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; shift; fi; shift; done\n"
              "printf 'echo \"installer: $0 configure=$CONFIGURE\"\\nexit 5\\n' > \"$out\"\n");
  link_program("bash", "/bin/bash");
  only_own_programs();
  auto run = install("goose", "en");
  ASSERT_NE(run, 0u);
  EXPECT_EQ(shell->wait_done(run)["code"], 5);
  auto texts = shell->texts(run);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], ::testing::MatchesRegex("installer: " + tmp.path().string() +
                                                "/tolvara-setup-....../installer.sh configure=false"));
  EXPECT_EQ(read_text(home.path() / "curl-args"),
            "--proto\n=https\n--proto-redir\n=https\n--tlsv1.2\n-fsSL\n-o\n" +
                texts[0].substr(11, texts[0].find(' ', 11) - 11) +
                "\nhttps://github.com/block/goose/releases/download/stable/download_cli.sh\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tolvara::test
