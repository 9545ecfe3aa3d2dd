#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/key_secrets.hpp"
#include "kernel/api_error.hpp"
#include "kernel/app_state.hpp"
#include "tools/codex_catalog.hpp"
#include "tools_fixture.hpp"

namespace tolvara::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

const std::string kCatalogKey = "tv-0123456789abcdef-a1b2zz-0123456789abcdef0123456789abcdef";
const std::string kCatalogKeyId = "7D1C2B9E-0b7e-4c1a-9f4e-3a2b1c0d9e8f";
const std::string kCatalogSecret = "tv-catalog-secret";
const std::string kOld = R"({"models": ["old"]})";
const std::string kNew = R"({"models": ["old", "new"]})";

TEST(CatalogSettingLine, PathAsATomlString) {
  EXPECT_EQ(tools::catalog_setting_line("/tmp/a b/.tolvara-models.json.x1Y2z3"),
            "model_catalog_json = \"/tmp/a b/.tolvara-models.json.x1Y2z3\"\n");
  EXPECT_EQ(tools::catalog_setting_line("/h/q\"uo\\te\x01/x"), "model_catalog_json = \"/h/q\\\"uo\\\\te\\u0001/x\"\n");
  EXPECT_EQ(tools::catalog_setting_line("/h/\xff/x"), std::nullopt);
}

class CodexCatalogTest : public ServiceToolsTest {
 protected:
  void SetUp() override {
    ServiceToolsTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(records());
    run_task(account::remember_key_secret(state(), kCatalogKeyId, kCatalogSecret));
    // The list is given only to the key's own secret.
    service->on_request("GET", "/api/v1/connect/codex-models.json", [this](const RecordedRequest& r) {
      if (r.header("Authorization") != "Bearer " + kCatalogSecret) return Answer::error(401, "unauthorized", "no");
      return Answer::text(200, list, "application/json");
    });
  }

  fs::path folder() const { return home.path() / ".codex"; }
  fs::path catalog() const { return folder() / "tolvara-models.json"; }
  fs::path records() const { return home.path() / "records"; }

  void connected(bool with_catalog = true) {
    put(".codex/config.toml",
        "model = \"gpt-5\"\nmodel_provider = \"tolvara\"\nmodel_catalog_json = \"tolvara-models.json\"\n"
        "[model_providers.tolvara]\nbase_url = \"http://{host}/v1\"\nexperimental_bearer_token = \"" +
            kCatalogKey + "\"\n");
    if (with_catalog) write_text(catalog(), kOld);
  }

  // A Codex that writes down where its check folder was and what the folder's config
  // named, then ends as told.
  void codex(const std::string& ending) {
    auto path = bin() / "codex";
    write_text(path,
               "#!/bin/sh\n"
               "[ \"$1 $2\" = 'debug models' ] || exit 7\n"
               "printf '%s' \"$CODEX_HOME\" > '" +
                   records().string() +
                   "/home'\n"
                   "cat \"$CODEX_HOME/config.toml\" > '" +
                   records().string() + "/config'\n" + ending + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  std::string refresh(std::chrono::milliseconds limit = std::chrono::seconds(30), std::string key_id = kCatalogKeyId) {
    auto result = run_task(tools::codex_catalog_refresh(state(), std::move(key_id), limit));
    return json::compact(result ? *result : kernel::serialize_api_error(result.error()));
  }

  // What the Codex folder holds besides its config; never a temporary catalog.
  std::vector<std::string> folder_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // No check folder is left in the temporary folder.
  bool check_folders_left() const {
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      if (entry.path().filename().string().starts_with("tolvara-codex-check-")) return true;
    }
    return false;
  }

  std::string list = kNew;
  TempDir tmp;
  ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
};

TEST_F(CodexCatalogTest, AbsentWithoutAskingTheService) {
  EXPECT_EQ(refresh(), R"("absent")");  // no configuration at all
  put(".codex/config.toml", "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://x.example/v1\"\n");
  write_text(catalog(), kOld);
  EXPECT_EQ(refresh(), R"("absent")");  // another endpoint
  fs::remove(catalog());
  connected(false);
  EXPECT_EQ(refresh(), R"("absent")");  // connected, but there is no catalog to keep
  EXPECT_FALSE(fs::exists(catalog()));
  // A fifo in the catalog's place is no catalog, and is never waited on.
  ASSERT_EQ(::mkfifo(catalog().c_str(), 0600), 0);
  EXPECT_EQ(refresh(), R"("absent")");
  EXPECT_TRUE(fs::is_fifo(catalog()));
  fs::remove(catalog());
  EXPECT_EQ(service->requests().size(), 0u);
}

TEST_F(CodexCatalogTest, KeyIdMustBeAUuid) {
  connected();
  EXPECT_EQ(refresh(std::chrono::seconds(30), "../keys"),
            R"({"kind":"other","status":null,"code":null,"message":"invalid key id"})");
  EXPECT_EQ(service->requests().size(), 0u);
}

TEST_F(CodexCatalogTest, SameListWritesNothing) {
  connected();
  codex("exit 0");
  list = kOld;
  EXPECT_EQ(refresh(), R"("same")");
  EXPECT_EQ(read_text(catalog()), kOld);
  EXPECT_FALSE(fs::exists(records() / "home"));  // not even checked
  EXPECT_THAT(folder_files(), ::testing::ElementsAre("config.toml", "tolvara-models.json"));
  auto sent = service->requests("GET", "/api/v1/connect/codex-models.json");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kCatalogSecret);
}

TEST_F(CodexCatalogTest, ChangedListIsCheckedThenReplacesTheFile) {
  connected();
  codex("exit 0");
  ::chmod(catalog().c_str(), 0644);
  list = kOld + " ";  // other white space is a change
  EXPECT_EQ(refresh(), R"("updated")");
  EXPECT_EQ(read_text(catalog()), kOld + " ");
  struct stat st {};
  ASSERT_EQ(::stat(catalog().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Codex ran in a private folder whose config named a temporary file beside the catalog.
  const std::string check_home = read_text(records() / "home");
  EXPECT_THAT(check_home, ::testing::StartsWith((tmp.path() / "tolvara-codex-check-").string()));
  const std::string config = read_text(records() / "config");
  const std::string prefix = "model_catalog_json = \"" + (folder() / ".tolvara-models.json.tmp").string();
  EXPECT_THAT(config, ::testing::StartsWith(prefix));
  EXPECT_THAT(config, ::testing::EndsWith("\"\n"));
  EXPECT_EQ(config.size(), prefix.size() + 6 + 2);
  EXPECT_FALSE(fs::exists(check_home));
  EXPECT_FALSE(check_folders_left());
  EXPECT_THAT(folder_files(), ::testing::ElementsAre("config.toml", "tolvara-models.json"));
}

TEST_F(CodexCatalogTest, WhatAKilledRefreshLeftIsRemovedByTheNext) {
  connected();
  codex("exit 0");
  write_text(folder() / ".tolvara-models.json.tmpAb12Cd", "half a list");
  write_text(tmp.path() / "tolvara-codex-check-Xy34Zw/config.toml", "model_catalog_json = \"x\"\n");
  list = kOld + " ";
  EXPECT_EQ(refresh(), R"("updated")");
  EXPECT_THAT(folder_files(), ::testing::ElementsAre("config.toml", "tolvara-models.json"));
  EXPECT_FALSE(check_folders_left());
}

TEST_F(CodexCatalogTest, RejectedListLeavesTheOldFile) {
  connected();
  for (std::string ending : {"exit 1", "kill -9 $$", "exec sleep 30"}) {
    codex(ending);
    EXPECT_EQ(refresh(std::chrono::milliseconds(400)), R"("rejected")") << ending;
    EXPECT_EQ(read_text(catalog()), kOld) << ending;
    EXPECT_THAT(folder_files(), ::testing::ElementsAre("config.toml", "tolvara-models.json")) << ending;
    EXPECT_FALSE(check_folders_left()) << ending;
  }
}

TEST_F(CodexCatalogTest, WithoutCodexsCommandTheListGoesInUnchecked) {
  connected();
  EXPECT_EQ(refresh(), R"("updated")");
  EXPECT_EQ(read_text(catalog()), kNew);
  EXPECT_THAT(folder_files(), ::testing::ElementsAre("config.toml", "tolvara-models.json"));
}

TEST_F(CodexCatalogTest, ListsThatAreNotJson) {
  connected();
  codex("exit 0");
  const std::string refused =
      R"({"kind":"other","status":null,"code":null,"message":"the Codex model list is not valid JSON"})";
  for (std::string body : {std::string(), std::string("[1, 2"), std::string("{} {}"),
                           "[" + std::string(tools::kCodexCatalogBytes - 1, ' ') + "]"}) {
    list = body;
    EXPECT_EQ(refresh(), refused) << body.size();
    EXPECT_EQ(read_text(catalog()), kOld);
    EXPECT_THAT(folder_files(), ::testing::ElementsAre("config.toml", "tolvara-models.json"));
  }
  EXPECT_FALSE(fs::exists(records() / "home"));

  // Exactly the most that is taken.
  list = "[" + std::string(tools::kCodexCatalogBytes - 2, ' ') + "]";
  EXPECT_EQ(refresh(), R"("updated")");
  EXPECT_EQ(fs::file_size(catalog()), tools::kCodexCatalogBytes);
}

TEST_F(CodexCatalogTest, DownloadFailures) {
  connected();
  service->on("GET", "/api/v1/connect/codex-models.json", Answer::error(403, "forbidden", "no"));
  EXPECT_EQ(
      refresh(),
      R"x({"kind":"http","status":403,"code":null,"message":"the Codex model list could not be downloaded (403 Forbidden)"})x");
  service->on("GET", "/api/v1/connect/codex-models.json", Answer::dropped());
  EXPECT_THAT(refresh(), ::testing::StartsWith(R"({"kind":"network")"));
  EXPECT_EQ(read_text(catalog()), kOld);

  // A key whose secret is not known here, while signed out.
  EXPECT_THAT(refresh(std::chrono::seconds(30), "00000000-0000-0000-0000-000000000000"),
              ::testing::StartsWith(R"({"kind":"signed_out")"));
}

}  // namespace
}  // namespace tolvara::test
