#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "antigravity/relay_files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

const char* kEmptyConfig = R"({
  "api_url": "",
  "key_id": null,
  "key_name": null,
  "key_secret": null,
  "models": {}
})";

const char* kFullConfig = R"({
  "api_url": "https://api.tolvara.com",
  "key_id": "0b7f5a52-3c1e-4d7e-9f59-1c2d3e4f5a6b",
  "key_name": "Laptop",
  "key_secret": "sk-test-secret",
  "models": {
    "Zeta": "acme/z",
    "alpha": "acme/a",
    "beta": "acme/b"
  },
  "paused": true,
  "list_tolvara": true,
  "listed": [
    {
      "model": "acme/m1",
      "name": "M1",
      "context": 200000,
      "images": true,
      "pdf": false,
      "slot": 3
    },
    {
      "model": "acme/m2",
      "name": "M2",
      "max_output": 8192,
      "images": false,
      "pdf": true,
      "slot": 0
    }
  ],
  "listed_note": "from TOLVARA",
  "quota_fallback": "acme/m2"
})";

RelayConfig full_config() {
  RelayConfig c;
  c.api_url = "https://api.tolvara.com";
  c.key_id = "0b7f5a52-3c1e-4d7e-9f59-1c2d3e4f5a6b";
  c.key_name = "Laptop";
  c.key_secret = "sk-test-secret";
  c.models = {{"beta", "acme/b"}, {"alpha", "acme/a"}, {"Zeta", "acme/z"}};
  c.paused = true;
  c.list_tolvara = true;
  c.listed = {ListedModel{"acme/m1", "M1", 200000, std::nullopt, true, false, 3},
              ListedModel{"acme/m2", "M2", std::nullopt, 8192, false, true, 0}};
  c.listed_note = "from TOLVARA";
  c.quota_fallback = "acme/m2";
  return c;
}

}  // namespace

TEST(RelayDir, DataFolderRules) {
  const fs::path tail = fs::path("com.tolvara.connect") / "antigravity";
  struct Case {
    DataDirSources sources;
    fs::path expected;
  } cases[] = {
      {{"/x/data", fs::path("/h"), "/t", 1000}, "/x/data" / tail},
      {{"relative/data", fs::path("/h"), "/t", 1000}, "/h/.local/share" / tail},
      {{std::nullopt, fs::path("/h"), "/t", 1000}, "/h/.local/share" / tail},
      {{std::nullopt, std::nullopt, "/t", 1000}, "/t/tolvara-1000" / tail},
      {{"relative", std::nullopt, std::nullopt, 7}, "/tmp/tolvara-7" / tail},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_dir_for(c.sources), c.expected) << c.expected;
}

TEST(RelayDir, ReadsTheEnvironment) {
  ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(relay_dir(), fs::path("/srv/data/com.tolvara.connect/antigravity"));
  ScopedEnv relative("XDG_DATA_HOME", "data");
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(relay_dir(), fs::path("/home/someone/.local/share/com.tolvara.connect/antigravity"));
}

TEST(CreateRelayDir, OwnerOnlyFolderWithOrdinaryAncestors) {
  TempDir dir;
  Umask mask(022);
  fs::path folder = dir / "data/com.tolvara.connect/antigravity";
  ASSERT_TRUE(create_relay_dir(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "data"), 0755u);

  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(create_relay_dir(folder));  // an existing folder is tightened
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(CreateRelayDir, RefusesLinksOtherOwnersAndFiles) {
  TempDir dir;
  Umask mask(022);
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "linked");
  auto linked = create_relay_dir(dir / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, (dir / "linked").string() + " is a symbolic link");
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);  // the link's target is not touched

  write_text(dir / "file", "x");
  auto under_file = create_relay_dir(dir / "file/antigravity");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().code, std::errc::not_a_directory);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::create_directory(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  auto theirs = create_relay_dir(dir / "theirs");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message, (dir / "theirs").string() + " belongs to another user");
}

TEST(CreateRelayDir, FolderMadeInASharedFolderMustBeOurs) {
  TempDir dir;
  fs::path shared = dir / "tmp";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  fs::path folder = shared / "tolvara-0/com.tolvara.connect/antigravity";

  // Someone else got there first with a link: refused, nothing made behind it.
  fs::create_directory(dir / "planted");
  fs::create_symlink(dir / "planted", shared / "tolvara-0");
  ASSERT_FALSE(create_relay_dir(folder));
  EXPECT_TRUE(fs::is_empty(dir / "planted"));

  fs::remove(shared / "tolvara-0");
  ASSERT_TRUE(create_relay_dir(folder));
  EXPECT_EQ(mode_of(shared / "tolvara-0"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(RelayConfigFile, ExactBytesAndOrder) {
  EXPECT_EQ(relay_config_text(RelayConfig{}), kEmptyConfig);
  EXPECT_EQ(relay_config_text(full_config()), kFullConfig);
  EXPECT_EQ(relay_config_from_text(kFullConfig), full_config());
  EXPECT_EQ(relay_config_from_text(kEmptyConfig), RelayConfig{});
}

TEST(RelayConfigFile, SaveIsOwnerOnlyAndPausedFalseDropsTheKey) {
  TempDir dir;
  fs::path folder = dir / "relay";
  RelayConfig c = full_config();
  ASSERT_TRUE(save_relay_config(c, folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "relay.json"), 0600u);
  EXPECT_EQ(read_text(folder / "relay.json"), kFullConfig);
  EXPECT_EQ(load_relay_config(folder), c);

  c.paused = false;
  ASSERT_TRUE(save_relay_config(c, folder));
  EXPECT_EQ(read_text(folder / "relay.json").find("paused"), std::string::npos);
  EXPECT_EQ(load_relay_config(folder), c);
}

TEST(RelayConfigFile, ReadingTable) {
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {"{}", true},
      {" {\"api_url\": \"x\", \"unknown\": [1, 2]} \n", true},
      {R"({"listed": [{"model": "m", "name": "n", "context": null, "slot": 65535}]})", true},
      {R"({"listed_note": null, "quota_fallback": null, "key_id": null})", true},
      {"dpapi:AQAAANCMnd8BFdERjHoAwE", false},
      {R"({"listed": [{"model": "m", "name": "n"}]})", false},  // no slot
      {R"({"listed": [{"model": "m", "name": "n", "slot": 65536}]})", false},
      {R"({"listed": [{"model": "m", "name": "n", "slot": 1.0}]})", false},
      {R"({"listed": [{"model": "m", "name": "n", "slot": 1, "images": null}]})", false},
      {R"({"paused": "yes"})", false},
      {R"({"api_url": null})", false},
      {R"({"models": {"a": 1}})", false},
      {R"({"models": null})", false},
      {R"({"key_id": 5})", false},
      {R"({"listed": {}})", false},
      {R"({"paused": true, "paused": false})", false},
      {"{} {}", false},
      {"[]", false},
      {"", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_text(dir / "relay.json", c.text);
    EXPECT_EQ(load_relay_config(dir.path()).has_value(), c.reads) << c.text;
  }
  write_text(dir / "relay.json", R"({"listed": [{"model": "m", "name": "n", "context": null, "slot": 2}]})");
  auto read = load_relay_config(dir.path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->listed.size(), 1u);
  EXPECT_FALSE(read->listed[0].context);
  EXPECT_EQ(relay_config_text(*read).find("context"), std::string::npos);
}

TEST(RelayConfigFile, UnreadableFileIsSetAsideBeforeItIsReplaced) {
  TempDir dir;
  ASSERT_TRUE(create_relay_dir(dir.path()));
  write_text(dir / "relay.json", "{\"key_secret\": \"sk-kept\", ");
  ASSERT_TRUE(save_relay_config(RelayConfig{}, dir.path()));
  EXPECT_EQ(read_text(dir / "relay.json.bad"), "{\"key_secret\": \"sk-kept\", ");
  EXPECT_EQ(read_text(dir / "relay.json"), kEmptyConfig);

  // A readable file is simply replaced.
  fs::remove(dir / "relay.json.bad");
  ASSERT_TRUE(save_relay_config(full_config(), dir.path()));
  EXPECT_FALSE(fs::exists(dir / "relay.json.bad"));
}

TEST(RelayStateFile, ExactBytesAndReading) {
  RelayState s{42, "1.3.9", 1700000000, false, "port 443 on this computer is taken by another program"};
  EXPECT_EQ(relay_state_text(s), R"({
  "pid": 42,
  "version": "1.3.9",
  "at": 1700000000,
  "listening": false,
  "error": "port 443 on this computer is taken by another program"
})");
  TempDir dir;
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"pid": 1, "version": "1.3.9", "at": 0, "listening": true})", true},
      {R"({"pid": 1, "version": "1.3.9", "at": 0, "listening": true, "error": null})", true},
      {R"({"version": "1.3.9", "at": 0, "listening": true})", false},
      {R"({"pid": 4294967296, "version": "1.3.9", "at": 0, "listening": true})", false},
      {R"({"pid": 1, "version": "1.3.9", "at": -1, "listening": true})", false},
      {R"({"pid": 1, "version": "1.3.9", "at": 0, "listening": true, "error": 5})", false},
  };
  for (const Case& c : cases) {
    write_text(dir / "relay-state.json", c.text);
    EXPECT_EQ(load_relay_state(dir.path()).has_value(), c.reads) << c.text;
  }
}

TEST(RelayStateFile, WrittenForThisProcess) {
  TempDir dir;
  fs::path folder = dir / "new/relay";
  std::uint64_t before = static_cast<std::uint64_t>(::time(nullptr));
  write_relay_state(folder, true, std::nullopt);
  std::uint64_t after = static_cast<std::uint64_t>(::time(nullptr));
  auto s = load_relay_state(folder);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(s->version, "1.3.9");
  EXPECT_TRUE(s->listening);
  EXPECT_FALSE(s->error);
  EXPECT_GE(s->at, before);
  EXPECT_LE(s->at, after);
  EXPECT_EQ(read_text(folder / "relay-state.json"), relay_state_text(*s));
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(RelayFolderFiles, LinksAreNeitherReadNorWrittenThrough) {
  TempDir dir;
  fs::path folder = dir / "relay";
  ASSERT_TRUE(create_relay_dir(folder));
  const std::string outside = R"({"pid": 1, "version": "1.3.9", "at": 0, "listening": true})";
  write_text(dir / "outside.json", outside);
  fs::create_symlink(dir / "outside.json", folder / "relay-state.json");

  EXPECT_FALSE(load_relay_state(folder));
  write_relay_state(folder, false, "cannot listen on port 443: denied");
  EXPECT_EQ(read_text(dir / "outside.json"), outside);
  EXPECT_FALSE(fs::is_symlink(folder / "relay-state.json"));
  EXPECT_EQ(load_relay_state(folder)->error, "cannot listen on port 443: denied");
}
