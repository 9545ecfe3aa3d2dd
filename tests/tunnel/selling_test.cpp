// Selling from the desktop: start, pause (page and tray), stop, a changed setting replacing
// the run, stale reports of a replaced run, the selling window, the start-up resume and
// sign-out; the tray's seller line.
#include "selling_fixture.hpp"

#include <gtest/gtest.h>

#include "kernel/tray.hpp"
#include "supplier_tunnel/store.hpp"
#include "support/answer_shapes.hpp"

namespace tolvara::test {
namespace {

using supplier_tunnel::SellSettings;
using supplier_tunnel::SellingHours;
using kernel::TunnelState;

// ---- Pure rules --------------------------------------------------------------------------

TEST(SellingWindow, ParseHhmm) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"00:00", 0},        {"23:59", 1439},     {"7:5", 425},         {" 07:30 ", 450},  {"+7:30", 450},
      {"24:00", std::nullopt}, {"07:60", std::nullopt}, {"7", std::nullopt}, {"07:30:00", std::nullopt},
      {"-1:00", std::nullopt}, {"", std::nullopt},  {"07:", std::nullopt}, {"++7:30", std::nullopt},
      {"99999999999:00", std::nullopt}, {"07 :30", std::nullopt},
  };
  for (const auto& [text, minute] : cases) EXPECT_EQ(supplier_tunnel::parse_hhmm(text), minute) << text;
}

TEST(SellingWindow, LocalMinuteAgainstTheWindow) {
  // Midnight UTC of a day; the zone is UTC+7 unless the case says otherwise.
  const std::uint64_t day = 1772409600;
  struct Case {
    const char* start;
    const char* end;
    int local_minute;  // of the day, in the zone
    bool within;
  };
  const Case cases[] = {
      {"09:00", "17:00", 9 * 60, true},       {"09:00", "17:00", 16 * 60 + 59, true},
      {"09:00", "17:00", 17 * 60, false},     {"09:00", "17:00", 8 * 60 + 59, false},
      {"22:00", "06:00", 23 * 60 + 59, true}, {"22:00", "06:00", 5 * 60 + 59, true},
      {"22:00", "06:00", 6 * 60, false},      {"22:00", "06:00", 22 * 60, true},
      {"22:00", "06:00", 12 * 60, false},     {"08:00", "08:00", 3 * 60, true},
      {"25:00", "06:00", 12 * 60, true},  // a stored window that does not read: always
  };
  for (const auto& c : cases) {
    SellSettings s;
    s.hours = SellingHours{c.start, c.end};
    s.utc_offset_minutes = -300;  // the machine's zone wins over the stored offset
    const std::int64_t utc_minute = ((c.local_minute - 7 * 60) % 1440 + 1440) % 1440;
    supplier_tunnel::SellingClock clock{.now = [&] { return day + static_cast<std::uint64_t>(utc_minute) * 60; },
                                        .utc_offset = [](std::uint64_t) { return std::optional<std::int64_t>(25200); }};
    EXPECT_EQ(supplier_tunnel::within_selling_hours(s, clock), c.within)
        << c.start << "-" << c.end << " at local minute " << c.local_minute;
  }
}

TEST(SellingWindow, StoredOffsetOnlyWhenTheZoneCannotBeRead) {
  SellSettings s;
  s.hours = SellingHours{"09:00", "17:00"};
  const std::uint64_t utc_noon = 1772409600 + 12 * 3600;
  supplier_tunnel::SellingClock unknown{.now = [&] { return utc_noon; },
                                        .utc_offset = [](std::uint64_t) { return std::optional<std::int64_t>(); }};
  EXPECT_TRUE(supplier_tunnel::within_selling_hours(s, unknown));  // no offset stored: UTC
  s.utc_offset_minutes = 360;                                      // 18:00 there
  EXPECT_FALSE(supplier_tunnel::within_selling_hours(s, unknown));
  s.utc_offset_minutes = -600;  // 02:00 there
  EXPECT_FALSE(supplier_tunnel::within_selling_hours(s, unknown));
  s.utc_offset_minutes = -180;  // 09:00 there
  EXPECT_TRUE(supplier_tunnel::within_selling_hours(s, unknown));
  s.hours.reset();
  EXPECT_TRUE(supplier_tunnel::within_selling_hours(s, unknown));
}

TEST(SellerLine, CleanTrayLines) {
  const std::string hundred(100, 'a');
  EXPECT_EQ(kernel::clean_tray_lines({hundred}), std::vector<std::string>{std::string(80, 'a')});
  EXPECT_TRUE(kernel::clean_tray_lines({" \t \t"}).empty());
  EXPECT_EQ(kernel::clean_tray_lines({"1", "2", "3", "4", "5", "6"}),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  // Control characters go (C0, DEL and C1), the rest is kept untrimmed; 80 characters, not bytes.
  EXPECT_EQ(kernel::clean_tray_lines({" a\x01\tb\x7f\xc2\x85 c "}), std::vector<std::string>{" ab c "});
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "đ";
  auto kept = kernel::clean_tray_lines({wide});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].size(), 160u);
  // A dropped line does not count towards the maximum.
  EXPECT_EQ(kernel::clean_tray_lines({"\x01", "1", "2", "3", "4"}), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(SellerLine, TextByStateAndLanguage) {
  kernel::TunnelStatus s;
  struct Case {
    TunnelState state;
    bool paused;
    std::optional<std::string> en;
    std::optional<std::string> vi;
  };
  const Case cases[] = {
      {TunnelState::online, true, "Selling: paused", "Bán token: tạm dừng"},
      {TunnelState::online, false, "Selling: online · 3 running", "Bán token: đang bán · 3 đang chạy"},
      {TunnelState::connecting, false, "Selling: reconnecting", "Bán token: đang kết nối lại"},
      {TunnelState::waiting, true, "Selling: reconnecting", "Bán token: đang kết nối lại"},
      {TunnelState::rejected, false, "Selling: stopped, open the app", "Bán token: đã dừng, mở app để xem"},
      {TunnelState::stopped, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    s.state = c.state;
    s.paused = c.paused;
    s.in_flight = 3;
    EXPECT_EQ(supplier_tunnel::sell_line_text(s, "en"), c.en);
    EXPECT_EQ(supplier_tunnel::sell_line_text(s, "vi"), c.vi);
    EXPECT_EQ(supplier_tunnel::sell_line_text(s, ""), c.vi);
  }
}

TEST(SellerRun, FingerprintCoversWhatNeedsAReconnect) {
  SellSettings s;
  s.local_url = "http://127.0.0.1:11434";
  s.local_kind = "ollama";
  supplier_tunnel::SellSecrets k;
  k.token = "tvst_a";
  const std::string base = supplier_tunnel::settings_fingerprint(s, k);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto changed = [&](auto change) {
    SellSettings s2 = s;
    supplier_tunnel::SellSecrets k2 = k;
    change(s2, k2);
    return supplier_tunnel::settings_fingerprint(s2, k2) != base;
  };
  EXPECT_TRUE(changed([](auto& s2, auto&) { s2.local_url += "1"; }));
  EXPECT_TRUE(changed([](auto& s2, auto&) { s2.local_kind = "custom"; }));
  EXPECT_TRUE(changed([](auto&, auto& k2) { k2.local_key = "key"; }));
  EXPECT_TRUE(changed([](auto&, auto& k2) { k2.token = "tvst_b"; }));
  EXPECT_TRUE(changed([](auto&, auto& k2) { k2.proxy = "socks5://h"; }));
  // The separators keep neighbouring fields apart.
  EXPECT_TRUE(changed([](auto& s2, auto&) {
    s2.local_url = "http://127.0.0.1:11434o";
    s2.local_kind = "llama";
  }));
  EXPECT_FALSE(changed([](auto& s2, auto&) {
    s2.max_concurrency = 9;
    s2.paused = true;
    s2.hours = SellingHours{"01:00", "02:00"};
    s2.source_id = "x";
  }));
}

// ---- Commands at the application state ---------------------------------------------------

TEST_F(SellingTest, StatusWithNothingStoredThroughTheCommandTable) {
  test::expect_kept_answer_shape("sell_status", call("sell_status", json::Json::object()).value);
  EXPECT_EQ(outcome("sell_status"),
            "ok {\"settings\":{\"source_id\":null,\"source_name\":null,\"local_url\":\"\",\"local_kind\":\"custom\","
            "\"max_concurrency\":4,\"hours\":null,\"utc_offset_minutes\":null,\"paused\":false,\"selling\":false},"
            "\"has_token\":false,\"token_source\":null,\"has_local_key\":false,\"proxy\":null,\"within_hours\":true,"
            "\"running\":false,\"tunnel\":null,\"kinds\":[\"9router\",\"cliproxyapi\",\"litellm\",\"ollama\","
            "\"lmstudio\",\"newapi\",\"custom\"]}");
}

TEST_F(SellingTest, SaveChecksAndNormalises) {
  struct Case {
    json::Json args;
    std::string expected;  // a failure's text, or "ok" + what the stored settings show
  };
  auto input = [](std::string url, json::Json more = json::Json::object()) {
    json::Json in{{"local_url", url}, {"local_kind", "ollama"}, {"max_concurrency", 4}};
    for (auto& [k, v] : more.items()) in[k] = v;
    return json::Json{{"input", in}};
  };
  const Case cases[] = {
      {input(" HTTP://LocalHost:11434/v1/chat?x=1 "), "ok http://localhost:11434"},
      {input("http://127.0.0.1:80/"), "ok http://127.0.0.1"},
      {input("https://[::1]:8443"), "ok https://[::1]:8443"},
      {input("ftp://127.0.0.1"), "the local address must start with http:// or https://"},
      {input("http://u@127.0.0.1"), "the local address must not carry a user name or password"},
      {input("http://:p@127.0.0.1"), "the local address must not carry a user name or password"},
      {input(""), "not a URL"},
      {input("http://127.0.0.1", {{"hours", {{"start", "24:00"}, {"end", "06:00"}}}}), "selling hours must be HH:MM"},
      {input("http://127.0.0.1", {{"hours", json::Json::array({"07:30:00", "08:00"})}}), "selling hours must be HH:MM"},
      {[&] {
         auto a = input("http://127.0.0.1");
         a["proxy"] = "ftp://proxy";
         return a;
       }(),
       "proxy scheme ftp is not supported (socks5, socks5h, http)"},
      // A local key that no header can carry, or far too long for any server's head.
      {[&] {
         auto a = input("http://127.0.0.1");
         a["localKey"] = "sk-a\r\nx-injected: 1";
         return a;
       }(),
       "the local key has characters a header cannot carry"},
      {[&] {
         auto a = input("http://127.0.0.1");
         a["localKey"] = std::string(1 << 20, 'k');
         return a;
       }(),
       "the local key is too long (at most 4096 characters)"},
  };
  for (const auto& c : cases) {
    kernel::Reply r = call("sell_save", c.args);
    if (c.expected.starts_with("ok ")) {
      ASSERT_TRUE(r.ok) << json::compact(r.value);
      EXPECT_EQ(r.value["settings"]["local_url"], c.expected.substr(3));
    } else {
      ASSERT_FALSE(r.ok) << json::compact(c.args);
      EXPECT_EQ(r.value["message"], c.expected) << json::compact(c.args);
    }
  }
  // A refused save changed nothing.
  EXPECT_EQ(supplier_tunnel::load_sell_settings().local_url, "https://[::1]:8443");

  // Limits, a window across midnight kept as sent, keys trimmed, a blank proxy not parsed.
  auto in = input("http://127.0.0.1:11434", {{"max_concurrency", 0}, {"hours", {{"start", " 22:00"}, {"end", "+6:00"}}}});
  in["localKey"] = "  sk-local  ";
  in["proxy"] = "   ";
  kernel::Reply r = call("sell_save", in);
  ASSERT_TRUE(r.ok) << json::compact(r.value);
  EXPECT_EQ(r.value["settings"]["max_concurrency"], 1);
  EXPECT_EQ(json::compact(r.value["settings"]["hours"]), R"({"start":" 22:00","end":"+6:00"})");
  EXPECT_EQ(r.value["has_local_key"], true);
  EXPECT_EQ(supplier_tunnel::load_sell_secrets(seller.place).local_key, "sk-local");
  // The local key's limit counts characters, not bytes.
  std::string accented;
  for (int i = 0; i < 4096; ++i) accented += "\u00e9";
  in["localKey"] = accented;
  r = call("sell_save", in);
  ASSERT_TRUE(r.ok) << json::compact(r.value);
  EXPECT_EQ(supplier_tunnel::load_sell_secrets(seller.place).local_key, accented);
  in["localKey"] = accented + "\u00e9";
  r = call("sell_save", in);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "the local key is too long (at most 4096 characters)");
  in = input("http://127.0.0.1:11434", {{"max_concurrency", 4294967295u}});
  in["proxy"] = "socks5h://me:secret@proxy.example:1081";
  r = call("sell_save", in);
  ASSERT_TRUE(r.ok) << json::compact(r.value);
  EXPECT_EQ(r.value["settings"]["max_concurrency"], 64);
  EXPECT_EQ(r.value["proxy"], "socks5h://me@proxy.example:1081");
  EXPECT_EQ(r.value["settings"]["hours"], nullptr);
  // Saving with selling switched on starts nothing.
  EXPECT_FALSE(running());
}

TEST_F(SellingTest, StartPauseFromPageAndTrayThenStop) {
  ASSERT_TRUE(save(local_input()));
  give_token();
  auto started = must(start("  Desk  "));
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["has_token"], true);
  EXPECT_EQ(started["token_source"], kSource);
  EXPECT_EQ(started["settings"]["source_name"], "  Desk  ");
  EXPECT_EQ(started["settings"]["selling"], true);
  ASSERT_EQ(service->count("POST", token_path()), 1u);
  EXPECT_EQ(service->requests("POST", token_path())[0].body, "");

  auto peer = tunnel.next_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->header("authorization"), "Bearer tvst_token-1");
  ASSERT_TRUE(eventually([&] { return online(); }));
  ASSERT_TRUE(eventually([&] { return sell_line() == "Selling: online · 0 running"; }));
  EXPECT_FALSE(events("sell://status").empty());
  EXPECT_EQ(generation(), 1u);

  // Pause from the page: one Pause, the line follows.
  auto paused = must(pause(true));
  EXPECT_EQ(paused["settings"]["paused"], true);
  ASSERT_TRUE(eventually([&] { return sell_line() == "Selling: paused"; }));
  auto said = next_status_message(*peer);
  ASSERT_TRUE(said);
  EXPECT_EQ((*said)["paused"], true);
  must(pause(true));  // the same pause again sends nothing
  EXPECT_EQ(*state->applied_pause.lock(), true);

  // Resume from the tray: the page is told to refresh and the tray rebuilt.
  const int refreshes = tray_refreshes();
  run(supplier_tunnel::tray_pause_task(app, seller, false));
  EXPECT_FALSE(supplier_tunnel::load_sell_settings().paused);
  ASSERT_TRUE(eventually([&] { return sell_line() == "Selling: online · 0 running"; }));
  auto actions = events("app://action");
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back().payload, "refresh");
  EXPECT_GT(tray_refreshes(), refreshes);
  said = next_status_message(*peer);
  ASSERT_TRUE(said);
  EXPECT_EQ((*said)["paused"], false);
  EXPECT_FALSE(next_status_message(*peer, 300ms)) << "a second Pause was sent";

  // Stop: the run ends, selling is off, the last status stays, the line goes.
  auto stopped = must(stop());
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["settings"]["selling"], false);
  ASSERT_TRUE(eventually([&] { return last_status() && last_status()->state == TunnelState::stopped; }));
  EXPECT_TRUE(eventually([&] { return !sell_line(); }));
  // A second stop from the tray does the same without error.
  run(supplier_tunnel::tray_stop_task(app, seller));
  EXPECT_EQ(log_text().find("stop from the tray failed"), std::string::npos);
}

TEST_F(SellingTest, StartRefusals) {
  // No usable local address: nothing is asked of the service.
  EXPECT_EQ(kernel::api_error_text(start().error()), "choose the tool on this computer first");
  EXPECT_EQ(service->count("POST", token_path()), 0u);
  EXPECT_EQ(outcome("sell_start", {{"sourceId", "{" + kSource + "}"}}),
            R"(error {"kind":"other","status":null,"code":null,"message":"invalid source id"})");

  ASSERT_TRUE(save(local_input()));
  for (json::Json data : {json::Json{{"token", 12345}}, json::Json{{"token", "tvs"}}, json::Json{{"token", "xxxxx_1"}},
                          json::Json("tvst_1")}) {
    service->on("POST", token_path(), Answer::data(data));
    EXPECT_EQ(kernel::api_error_text(start().error()), "the server sent no tunnel token") << data;
  }
  service->on("POST", token_path(), Answer::error(403, "not_supplier", "join first"));
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kernel::ApiError::http(403, "not_supplier", "join first"));
  EXPECT_FALSE(supplier_tunnel::load_sell_secrets(seller.place).token);
  EXPECT_FALSE(supplier_tunnel::load_sell_settings().selling);
  EXPECT_FALSE(running());
}

TEST_F(SellingTest, ChangedSettingsRetuneOrReplaceTheRun) {
  ASSERT_TRUE(save(local_input(4)));
  give_token();
  ASSERT_TRUE(start());
  auto first = tunnel.next_peer();
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return online(); }));

  // Only the concurrency: one MaxConcurrency, same connection, same run.
  ASSERT_TRUE(save(local_input(9)));
  auto said = next_status_message(*first);
  ASSERT_TRUE(said);
  EXPECT_EQ((*said)["max_concurrency"], 9);
  EXPECT_TRUE(eventually([&] { return last_status() && last_status()->max_concurrency == 9; }));
  EXPECT_EQ(state->running_tunnel.lock()->value().max_concurrency, 9u);
  EXPECT_EQ(generation(), 1u);

  // Nothing changed: nothing sent.
  ASSERT_TRUE(save(local_input(9)));
  EXPECT_FALSE(next_status_message(*first, 300ms));

  // Only the hours: a window that closes sends one Pause; another closed window sends nothing.
  auto closed = local_input(9);
  closed["hours"] = {{"start", "01:00"}, {"end", "02:00"}};
  ASSERT_TRUE(save(closed));
  said = next_status_message(*first);
  ASSERT_TRUE(said);
  EXPECT_EQ((*said)["paused"], true);
  closed["hours"] = {{"start", "02:00"}, {"end", "03:00"}};
  ASSERT_TRUE(save(closed));
  EXPECT_FALSE(next_status_message(*first, 300ms));
  EXPECT_EQ(generation(), 1u);

  // A new local key: a new run with the next generation, on a new connection.
  ASSERT_TRUE(save(local_input(9), std::string("sk-new")));
  EXPECT_EQ(generation(), 2u);
  auto second = tunnel.next_peer();
  ASSERT_TRUE(second);
  EXPECT_TRUE(eventually([&] { return first->ended(); }));
  ASSERT_TRUE(eventually([&] { return online(); }));
  EXPECT_TRUE(running());
}

TEST_F(SellingTest, ReportsOfAReplacedRunAreIgnored) {
  ASSERT_TRUE(save(local_input()));
  give_token();
  ASSERT_TRUE(start());
  ASSERT_TRUE(tunnel.next_peer());
  ASSERT_TRUE(eventually([&] { return online(); }));
  auto old_status = std::const_pointer_cast<supplier_tunnel::SharedTunnelStatus>(
      std::static_pointer_cast<const supplier_tunnel::SharedTunnelStatus>(state->running_tunnel.lock()->value().status));

  // Starting again replaces the run: the old one is told to stop, the status starts over.
  ASSERT_TRUE(start());
  EXPECT_EQ(generation(), 2u);
  ASSERT_TRUE(tunnel.next_peer());
  ASSERT_TRUE(eventually([&] { return online(); }));
  EXPECT_TRUE(eventually([&] { return old_status->snapshot().state == TunnelState::stopped; }));

  // A late report of the old run reaches neither the page nor the latest status.
  old_status->update([](kernel::TunnelStatus& s) {
    s.state = TunnelState::rejected;
    s.served = 99;
  });
  EXPECT_TRUE(online());
  EXPECT_EQ(last_status()->served, 0u);
  for (const auto& e : events("sell://status")) EXPECT_NE(e.payload["served"], 99) << json::compact(e.payload);
  EXPECT_TRUE(eventually([&] { return sell_line() == "Selling: online · 0 running"; }));
}

TEST_F(SellingTest, RejectedByTheServiceShowsOnTheLineAndForgetsTheRun) {
  ASSERT_TRUE(save(local_input()));
  give_token();
  ASSERT_TRUE(start());
  auto peer = tunnel.next_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(eventually([&] { return online(); }));
  peer->close(4001, "rotated");
  ASSERT_TRUE(eventually([&] { return !running(); }));
  ASSERT_TRUE(eventually([&] { return sell_line() == "Selling: stopped, open the app"; }));
  auto last = last_status();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, TunnelState::rejected);
  ASSERT_TRUE(last->last_error);
  EXPECT_EQ(last->last_error->code, "token_rotated");
  EXPECT_TRUE(eventually(
      [&] { return log_text().find("supplier tunnel stopped by the server: token_rotated") != std::string::npos; }));
  // The snapshot keeps the final status; selling is switched off, so that the next start
  // of the program does not try the refused source again. The token stays.
  ASSERT_TRUE(eventually([&] { return !supplier_tunnel::load_sell_settings().selling; }));
  auto snap = must(run(supplier_tunnel::sell_status(app, seller)));
  EXPECT_EQ(snap["running"], false);
  EXPECT_EQ(snap["tunnel"]["state"], "rejected");
  EXPECT_EQ(snap["settings"]["selling"], false);
  EXPECT_EQ(snap["has_token"], true);
}

TEST_F(SellingTest, AnUpgradeRefusedWithTheTokenIsNotTriedAgainAtTheNextStart) {
  ASSERT_TRUE(save(local_input()));
  give_token();
  tunnel.refuse(401, R"({"error":{"code":"","message":"unknown tunnel token"}})");
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return !supplier_tunnel::load_sell_settings().selling; }));
  EXPECT_EQ(sell_line(), "Selling: stopped, open the app");
  EXPECT_EQ(last_status()->last_error->code, "tunnel_token_invalid");

  // The next start of the program: its watch task finds selling switched off and asks nothing.
  int refusals = tunnel.upgrades();
  watch(1h);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(running());
  EXPECT_EQ(tunnel.upgrades(), refusals);
  std::string log = log_text();
  auto first = log.find("supplier tunnel stopped by the server: tunnel_token_invalid");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("supplier tunnel stopped by the server", first + 1), std::string::npos);
}

TEST_F(SellingTest, WindowAcrossMidnightPausesAndResumesTheRun) {
  // 19:00 local (UTC+7); the window 22:00 to 06:00 is closed.
  ASSERT_TRUE(save(json::Json{{"local_url", local_url},
                              {"local_kind", "ollama"},
                              {"max_concurrency", 4},
                              {"hours", {{"start", "22:00"}, {"end", "06:00"}}}}));
  give_token();
  auto snap = must(start());
  EXPECT_EQ(snap["within_hours"], false);
  ASSERT_TRUE(eventually([&] { return online(); }));
  EXPECT_TRUE(last_status()->paused);
  // The line follows the latest status just after it.
  EXPECT_TRUE(eventually([&] { return sell_line() == "Selling: paused"; }));

  // The watch task's ticks follow the clock: 23:30 opens the window, 06:00 closes it.
  watch(20ms);
  clock_now += 4 * 3600 + 30 * 60;
  ASSERT_TRUE(eventually([&] { return last_status() && !last_status()->paused; }));
  clock_now += 6 * 3600 + 29 * 60;  // 05:59
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(last_status()->paused);
  clock_now += 60;  // 06:00
  ASSERT_TRUE(eventually([&] { return last_status() && last_status()->paused; }));
  // The pause switch keeps the run paused inside the window.
  clock_now += 18 * 3600;  // 00:00
  must(pause(true));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(last_status()->paused);
  // Without a run the window is not applied and nothing fails.
  must(stop());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(running());
}

TEST_F(SellingTest, StartUpResumesSellingLeftOn) {
  ASSERT_TRUE(save(local_input()));
  give_token();
  ASSERT_TRUE(start());
  ASSERT_TRUE(tunnel.next_peer());
  supplier_tunnel::stop_selling(*state);  // as if the program had ended

  watch(1h);
  ASSERT_TRUE(tunnel.next_peer());
  EXPECT_TRUE(eventually([&] { return running() && generation() == 2u; }));
}

TEST_F(SellingTest, StartUpWithoutTokenOrWithARefusedAddress) {
  // Selling on, no token: no run, no line in the log.
  supplier_tunnel::SellSettings s;
  s.local_url = local_url;
  s.selling = true;
  ASSERT_TRUE(supplier_tunnel::save_sell_settings(s));
  watch(1h);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(running());
  EXPECT_EQ(log_text().find("did not start"), std::string::npos);

  // With a token but a refused address: one warning.
  supplier_tunnel::SellSecrets secrets;
  secrets.token = "tvst_x";
  ASSERT_TRUE(supplier_tunnel::save_sell_secrets(seller.place, secrets));
  s.local_url = "ftp://127.0.0.1";
  ASSERT_TRUE(supplier_tunnel::save_sell_settings(s));
  watch(1h);
  ASSERT_TRUE(eventually([&] { return log_text().find("did not start") != std::string::npos; }));
  EXPECT_NE(log_text().find("supplier tunnel did not start: the local address must start with http:// or https://"),
            std::string::npos);
  EXPECT_FALSE(running());
}

TEST_F(SellingTest, TrayPauseWithoutARunOnlySavesTheSwitch) {
  run(supplier_tunnel::tray_pause_task(app, seller, true));
  EXPECT_TRUE(supplier_tunnel::load_sell_settings().paused);
  EXPECT_FALSE(state->applied_pause.lock()->has_value());
  auto actions = events("app://action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].payload, "refresh");
  EXPECT_EQ(tray_refreshes(), 1);
}

TEST_F(SellingTest, SignOutStopsTheTunnelAndForgetsTheSecrets) {
  // The sign-out hooks as the desktop start-up installs them.
  state->services.sign_out.stop_selling = [](kernel::AppState& s) { supplier_tunnel::stop_selling(s); };
  auto place = seller.place;
  state->services.sign_out.forget_sell_secrets = [place] { supplier_tunnel::forget_seller(place); };
  ASSERT_TRUE(save(local_input(), std::string("sk-local"), std::string("http://proxy.example:3128")));
  give_token();
  ASSERT_TRUE(start());
  auto peer = tunnel.next_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(eventually([&] { return online(); }));

  kernel::Reply r = call("auth_sign_out");
  ASSERT_TRUE(r.ok) << json::compact(r.value);
  EXPECT_FALSE(running());
  EXPECT_TRUE(eventually([&] { return peer->ended(); }));
  EXPECT_EQ(supplier_tunnel::load_sell_secrets(seller.place), supplier_tunnel::SellSecrets{});
  auto settings = supplier_tunnel::load_sell_settings();
  EXPECT_FALSE(settings.selling);
  EXPECT_FALSE(settings.source_id);
  EXPECT_EQ(settings.local_url, local_url);
  // Signing out again with nothing running is no error.
  EXPECT_TRUE(call("auth_sign_out").ok);
}

}  // namespace
}  // namespace tolvara::test
