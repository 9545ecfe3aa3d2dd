// The seller's settings and secrets store: formats, defaults, the keyring with its private
// file fallback, the composite operations and forgetting the seller.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "supplier_tunnel/store.hpp"
#include "support/fake_keyring.hpp"
#include "support/temp_home.hpp"

namespace tolvara::supplier_tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A keyring whose first read or removal waits (at most half a second) for a second caller
// to reach the keyring, a read giving what it found before it waited: two read-change-writes
// that are not kept apart overlap for certain.
class OverlappingKeyring final : public keyring::Keyring {
 public:
  std::expected<std::optional<std::string>, keyring::KeyringError> get(std::string_view service,
                                                                       std::string_view user) override {
    auto found = inner_.get(service, user);
    arrive();
    return found;
  }
  std::expected<void, keyring::KeyringError> set(std::string_view service, std::string_view user,
                                                 std::string_view secret) override {
    return inner_.set(service, user, secret);
  }
  std::expected<bool, keyring::KeyringError> remove(std::string_view service, std::string_view user) override {
    auto removed = inner_.remove(service, user);
    arrive();
    return removed;
  }
  // Until the first caller has read or removed.
  bool wait_for_first() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return arrived_ >= 1; });
  }

 private:
  void arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, 500ms, [&] { return arrived_ >= 2; });
  }
  test::FakeKeyring inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

// A keyring whose changes (a store or a removal) wait until the test lets them go on, as a
// keyring that does not answer keeps its caller waiting.
class GatedKeyring final : public keyring::Keyring {
 public:
  std::expected<std::optional<std::string>, keyring::KeyringError> get(std::string_view service,
                                                                       std::string_view user) override {
    return inner_.get(service, user);
  }
  std::expected<void, keyring::KeyringError> set(std::string_view service, std::string_view user,
                                                 std::string_view secret) override {
    pass();
    return inner_.set(service, user, secret);
  }
  std::expected<bool, keyring::KeyringError> remove(std::string_view service, std::string_view user) override {
    pass();
    return inner_.remove(service, user);
  }
  // Until a change waits at the gate (at most 5 s).
  bool wait_for_caller() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  void pass() {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  test::FakeKeyring inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : data_("XDG_DATA_HOME", (dir_ / "data").string()) {
    keyring_ = std::make_shared<test::FakeKeyring>();
    place_ = tunnel_keyring_entry(keyring_, "api.tolvara.test");
  }

  fs::path settings_path() const { return tunnel_dir() / "settings.json"; }
  fs::path secrets_path() const { return tunnel_dir() / "secrets.json"; }
  std::string user() const { return "supplier-tunnel@api.tolvara.test"; }
  std::optional<std::string> keyring_secret() const { return keyring_->peek(std::string(paths::kIdentifier), user()); }
  void write_settings(const std::string& text) {
    fs::create_directories(tunnel_dir());
    test::write_text(settings_path(), text);
  }

  test::TempDir dir_;
  test::ScopedEnv data_;
  std::shared_ptr<test::FakeKeyring> keyring_;
  SecretsPlace place_;
};

TEST_F(StoreTest, FolderIsUnderTheDataFolder) {
  EXPECT_EQ(tunnel_dir(), dir_ / "data" / "com.tolvara.connect" / "supplier-tunnel");
}

TEST_F(StoreTest, NothingStoredGivesDefaults) {
  EXPECT_EQ(load_sell_settings(), SellSettings{});
  SellSettings d = load_sell_settings();
  EXPECT_EQ(d.local_kind, "custom");
  EXPECT_EQ(d.max_concurrency, 4u);
  EXPECT_FALSE(d.paused || d.selling || d.source_id || d.hours || d.utc_offset_minutes);
  EXPECT_EQ(load_sell_secrets(place_), SellSecrets{});
}

TEST_F(StoreTest, SettingsFileFormat) {
  SellSettings s;
  s.source_id = "3f0e8b6a-1111-2222-3333-444455556666";
  s.local_url = "http://127.0.0.1:11434";
  s.local_kind = "ollama";
  s.max_concurrency = 8;
  s.hours = SellingHours{"09:00", "17:30"};
  s.selling = true;
  ASSERT_TRUE(save_sell_settings(s));
  EXPECT_EQ(test::read_text(settings_path()),
            "{\n"
            "  \"source_id\": \"3f0e8b6a-1111-2222-3333-444455556666\",\n"
            "  \"source_name\": null,\n"
            "  \"local_url\": \"http://127.0.0.1:11434\",\n"
            "  \"local_kind\": \"ollama\",\n"
            "  \"max_concurrency\": 8,\n"
            "  \"hours\": {\n"
            "    \"start\": \"09:00\",\n"
            "    \"end\": \"17:30\"\n"
            "  },\n"
            "  \"utc_offset_minutes\": null,\n"
            "  \"paused\": false,\n"
            "  \"selling\": true\n"
            "}");
  EXPECT_EQ(load_sell_settings(), s);
}

TEST_F(StoreTest, ReadingSettingsTexts) {
  SellSettings full;
  full.source_id = "s";
  full.source_name = "Desk";
  full.local_url = "http://x";
  full.local_kind = "Ollama";  // kept as written: loads do not normalise
  full.max_concurrency = 0;
  full.hours = SellingHours{"1:2", "3:4"};
  full.utc_offset_minutes = -420;
  full.paused = true;
  full.selling = true;
  SellSettings only_url;
  only_url.local_url = "http://y";

  struct Case {
    const char* name;
    std::string text;
    std::optional<SellSettings> expected;
  };
  const Case cases[] = {
      {"object",
       R"({"source_id":"s","source_name":"Desk","local_url":"http://x","local_kind":"Ollama",)"
       R"("max_concurrency":0,"hours":{"start":"1:2","end":"3:4"},"utc_offset_minutes":-420,)"
       R"("paused":true,"selling":true})",
       full},
      {"array", R"(["s","Desk","http://x","Ollama",0,["1:2","3:4"],-420,true,true])", full},
      {"missing members and an extra one", R"({"local_url":"http://y","extra":[1,2]})", only_url},
      {"nulls for optional members", R"({"local_url":"http://y","source_id":null,"hours":null})", only_url},
      {"concurrency as a string", R"({"max_concurrency":"4"})", std::nullopt},
      {"concurrency above 32 bits", R"({"max_concurrency":4294967296})", std::nullopt},
      {"hours without end", R"({"hours":{"start":"09:00"}})", std::nullopt},
      {"null for a required member", R"({"paused":null})", std::nullopt},
      {"member twice", R"({"paused":true,"paused":false})", std::nullopt},
      {"array too short", R"(["s","Desk","http://x","Ollama",0,null,null,true])", std::nullopt},
      {"offset out of range", R"({"utc_offset_minutes":2147483648})", std::nullopt},
      {"not an object", "42", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_settings_text(c.text), c.expected) << c.name;
  }
}

TEST_F(StoreTest, UnreadableSettingsLoadAsDefaultsAndAreKeptAsideOnSave) {
  write_settings(R"({"local_url":"http://127.0.0.1:1234","hours":{"start":"09:00"}})");
  EXPECT_EQ(load_sell_settings(), SellSettings{});
  ASSERT_TRUE(set_paused(true));
  EXPECT_TRUE(fs::exists(tunnel_dir() / "settings.json.bad"));
  EXPECT_TRUE(load_sell_settings().paused);
}

TEST_F(StoreTest, ExtraKeyIsGoneAfterTheNextSave) {
  write_settings(R"({"local_url":"http://127.0.0.1:1234","later":true})");
  ASSERT_TRUE(set_paused(true));
  EXPECT_EQ(test::read_text(settings_path()).find("later"), std::string::npos);
  EXPECT_EQ(load_sell_settings().local_url, "http://127.0.0.1:1234");
  EXPECT_FALSE(fs::exists(tunnel_dir() / "settings.json.bad"));
}

TEST_F(StoreTest, SecretsGoToTheKeyring) {
  SellSecrets s{"tok", "src", std::nullopt, "socks5h://u:p@h:1"};
  ASSERT_TRUE(save_sell_secrets(place_, s));
  EXPECT_EQ(keyring_secret(), R"({"token":"tok","token_source":"src","local_key":null,"proxy":"socks5h://u:p@h:1"})");
  EXPECT_FALSE(fs::exists(secrets_path()));
  EXPECT_EQ(load_sell_secrets(place_), s);
}

TEST_F(StoreTest, PrivateFileWhileTheKeyringRefusesThenBackToTheKeyring) {
  keyring_->fail_set("locked");
  SellSecrets s{"tok", "src", "key", std::nullopt};
  ASSERT_TRUE(save_sell_secrets(place_, s));
  ASSERT_TRUE(fs::exists(secrets_path()));
  struct stat st {};
  ASSERT_EQ(::stat(secrets_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_text(secrets_path()), R"({"token":"tok","token_source":"src","local_key":"key","proxy":null})");
  EXPECT_FALSE(keyring_secret());
  EXPECT_EQ(load_sell_secrets(place_), s);

  keyring_->fail_set(std::nullopt);
  s.local_key = "key2";
  ASSERT_TRUE(save_sell_secrets(place_, s));
  EXPECT_FALSE(fs::exists(secrets_path()));
  EXPECT_EQ(load_sell_secrets(place_), s);
}

TEST_F(StoreTest, NoKeyringAtAllUsesThePrivateFile) {
  const SecretsPlace none = tunnel_keyring_entry(nullptr, "api.tolvara.test");
  EXPECT_FALSE(none);
  SellSecrets s{"tok", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(save_sell_secrets(none, s));
  EXPECT_EQ(load_sell_secrets(none), s);
}

TEST_F(StoreTest, UnusableKeyringSecretFallsBackToTheFile) {
  fs::create_directories(tunnel_dir());
  test::write_text(secrets_path(), R"(["tok","src",null,null])");
  for (const char* bad : {"not json", R"({"token":5})", "[1]"}) {
    keyring_->put(std::string(paths::kIdentifier), user(), bad);
    EXPECT_EQ(load_sell_secrets(place_), (SellSecrets{"tok", "src", std::nullopt, std::nullopt})) << bad;
  }
  keyring_->fail_get("bus gone");
  EXPECT_EQ(load_sell_secrets(place_).token, "tok");
}

TEST(LocalKinds, CanonicalKind) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ollama", "ollama"}, {"lmstudio", "lmstudio"}, {"9router", "9router"}, {"newapi", "newapi"},
      {"Ollama", "custom"}, {" ollama", "custom"},    {"", "custom"},         {"vllm", "custom"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(canonical_local_kind(in), out) << in;
  EXPECT_EQ(default_local_kind(), "custom");
}

TEST(UpdateOptionalText, Table) {
  using O = std::optional<std::string>;
  const std::tuple<O, O, O> cases[] = {
      {"old", std::nullopt, "old"}, {std::nullopt, std::nullopt, std::nullopt}, {"old", "", std::nullopt},
      {"old", "   ", std::nullopt}, {"old", "  new key ", "new key"},           {std::nullopt, "k", "k"},
  };
  for (const auto& [stored, given, expected] : cases) {
    EXPECT_EQ(update_optional_text(stored, given), expected) << given.value_or("(absent)");
  }
}

TEST_F(StoreTest, StoreLocalSetup) {
  ASSERT_TRUE(store_tunnel_token(place_, "tok", "src", "Desk"));
  const std::pair<std::uint32_t, std::uint32_t> limits[] = {{0, 1}, {65, 64}, {64, 64}, {7, 7}};
  for (auto [given, stored] : limits) {
    LocalSetup setup{
        "http://127.0.0.1:11434//", "ollama", given, SellingHours{"08:00", "20:00"}, 120, " k ", std::nullopt};
    auto r = store_local_setup(place_, setup);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->settings.max_concurrency, stored);
    EXPECT_EQ(load_sell_settings().max_concurrency, stored);
  }
  SellerFiles files = load_seller_files(place_);
  EXPECT_EQ(files.settings.local_url, "http://127.0.0.1:11434");
  EXPECT_EQ(files.settings.local_kind, "ollama");
  EXPECT_EQ(files.settings.utc_offset_minutes, 120);
  EXPECT_TRUE(files.settings.selling);
  EXPECT_EQ(files.settings.source_name, "Desk");
  EXPECT_EQ(files.secrets.local_key, "k");
  EXPECT_EQ(files.secrets.token, "tok");

  // Absent offset keeps the stored one; absent hours clear the window; unknown kinds are "custom".
  auto r = store_local_setup(place_, LocalSetup{"http://h", "Other", 2, std::nullopt, std::nullopt, std::nullopt, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->settings.utc_offset_minutes, 120);
  EXPECT_FALSE(r->settings.hours);
  EXPECT_EQ(r->settings.local_kind, "custom");
  EXPECT_EQ(r->secrets.local_key, "k");
  EXPECT_FALSE(r->secrets.proxy);
  EXPECT_EQ(load_local_key(place_), "k");
}

TEST_F(StoreTest, StoreTunnelTokenSourceName) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"   ", std::nullopt}, {" Desk box ", " Desk box "}, {std::nullopt, std::nullopt}, {"", std::nullopt}};
  for (const auto& [given, stored] : cases) {
    auto r = store_tunnel_token(place_, "tok", "src-1", given);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(load_sell_settings().source_name, stored);
    EXPECT_EQ(load_sell_settings().source_id, "src-1");
    EXPECT_TRUE(load_sell_settings().selling);
    EXPECT_EQ(load_sell_secrets(place_).token_source, "src-1");
  }
}

TEST_F(StoreTest, ForgetSeller) {
  ASSERT_TRUE(store_local_setup(
      place_, LocalSetup{"http://127.0.0.1:1234", "lmstudio", 6, std::nullopt, std::nullopt, "key", "http://p:1"}));
  ASSERT_TRUE(store_tunnel_token(place_, "tok", "src", "Desk"));
  // A stale private file from a time without keyring goes too.
  test::write_text(secrets_path(), R"({"token":"old"})");
  forget_seller(place_);
  EXPECT_EQ(load_sell_secrets(place_), SellSecrets{});
  EXPECT_FALSE(keyring_secret());
  EXPECT_FALSE(fs::exists(secrets_path()));
  SellSettings s = load_sell_settings();
  EXPECT_FALSE(s.selling);
  EXPECT_FALSE(s.source_id);
  EXPECT_FALSE(s.source_name);
  EXPECT_EQ(s.local_url, "http://127.0.0.1:1234");
  EXPECT_EQ(s.local_kind, "lmstudio");
  EXPECT_EQ(s.max_concurrency, 6u);

  // Forgetting again, with a keyring that fails, still clears what it can.
  keyring_->fail_remove("bus gone");
  forget_seller(place_);
  EXPECT_FALSE(load_sell_settings().selling);
}

// Changes made at the same moment from two threads are both kept.
TEST_F(StoreTest, ConcurrentChangesAreNotLost) {
  constexpr int rounds = 40;
  std::thread a([this] {
    for (int i = 1; i <= rounds; ++i) {
      (void)store_local_setup(place_, LocalSetup{"http://127.0.0.1:1", "custom", static_cast<std::uint32_t>(i),
                                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    }
  });
  std::thread b([] {
    for (int i = 0; i < rounds; ++i) (void)set_paused(i % 2 == 0);
    (void)set_paused(true);
  });
  a.join();
  b.join();
  SellSettings s = load_sell_settings();
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.max_concurrency, static_cast<std::uint32_t>(rounds));
}

// The secrets are read, changed and saved by one caller at a time, and forgetting them waits
// for a change under way: no saved token is lost, and a sign-out is not undone.
TEST_F(StoreTest, SecretsChangedOneCallerAtATime) {
  const LocalSetup setup{"http://127.0.0.1:1", "custom", 4, std::nullopt, std::nullopt, "key-2", std::nullopt};
  struct Case {
    const char* name;
    std::function<void(const SecretsPlace&)> first, second;
    std::function<void(const SellSecrets&)> check;
  };
  const Case cases[] = {
      {"a new token beside a new local key",
       [](const SecretsPlace& p) { (void)store_tunnel_token(p, "tvst_new", "src-2", std::nullopt); },
       [&](const SecretsPlace& p) { (void)store_local_setup(p, setup); },
       [](const SellSecrets& s) {
         EXPECT_EQ(s.token, "tvst_new");
         EXPECT_EQ(s.local_key, "key-2");
       }},
      {"a sign-out during a save", [&](const SecretsPlace& p) { (void)store_local_setup(p, setup); },
       [](const SecretsPlace& p) { forget_seller(p); }, [](const SellSecrets& s) { EXPECT_EQ(s, SellSecrets{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyring = std::make_shared<OverlappingKeyring>();
    SecretsPlace place = tunnel_keyring_entry(keyring, "api.tolvara.test");
    ASSERT_TRUE(save_sell_secrets(place, SellSecrets{"tvst_old", "src-1", "key-1", std::nullopt}));
    std::thread first([&] { c.first(place); });
    ASSERT_TRUE(keyring->wait_for_first());
    std::thread second([&] { c.second(place); });
    first.join();
    second.join();
    c.check(load_sell_secrets(place));
  }
}

// A change of the seller's secrets in flight holds the end of the program: the end waits for
// it, also while the keyring keeps it waiting, and the hold goes with the change.
TEST_F(StoreTest, SecretsBeingChangedHoldTheEnd) {
  const auto holds = [](std::string_view what) {
    const auto left = runtime::work_to_keep_left();
    return std::find(left.begin(), left.end(), what) != left.end();
  };
  struct Case {
    const char* held;
    std::function<void(const SecretsPlace&)> change;
  };
  const Case cases[] = {
      {"the tunnel's secrets being stored",
       [](const SecretsPlace& p) { (void)store_tunnel_token(p, "tvst_new", "src-2", std::nullopt); }},
      {"the tunnel's secrets being removed", [](const SecretsPlace& p) { forget_seller(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    auto keyring = std::make_shared<GatedKeyring>();
    SecretsPlace place = tunnel_keyring_entry(keyring, "api.tolvara.test");
    std::thread changing([&] { c.change(place); });
    const bool waits = keyring->wait_for_caller();
    EXPECT_TRUE(waits && holds(c.held));
    keyring->open();
    changing.join();
    EXPECT_FALSE(holds(c.held));
  }
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
