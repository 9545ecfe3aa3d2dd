// The relay's log line: UTC date and time in its own form, then the message.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "antigravity/relay/relay_log.hpp"
#include "relay_harness.hpp"

using namespace std::chrono;
using namespace tolvara::antigravity;

TEST(RelayLog, LineForm) {
  struct Case {
    system_clock::time_point when;
    std::string line;
  } cases[] = {
      {sys_days{2025y / 3 / 4} + 7h + 8min + 9s + 250ms, "2025-03-04 7:08:09.25 +00:00:00 m\n"},
      {sys_days{2025y / 12 / 31} + 23h + 59min + 59s, "2025-12-31 23:59:59.0 +00:00:00 m\n"},
      {sys_days{2026y / 1 / 1} + 10h + 1ns, "2026-01-01 10:00:00.000000001 +00:00:00 m\n"},
      {sys_days{2026y / 1 / 1} + 999'999'999ns, "2026-01-01 0:00:00.999999999 +00:00:00 m\n"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, "1969-12-31 23:59:59.5 +00:00:00 m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_log_line(c.when, "m"), c.line);
}

TEST(RelayLog, LinesOfManyThreadsStayWhole) {
  tolvara::test::StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        relay_log("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(300, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  std::string text = capture.text();
  std::regex line(R"(\d{4}-\d\d-\d\d \d{1,2}:\d\d:\d\d\.\d{1,9} \+00:00:00 thread \d line \d+x{300})");
  std::size_t count = 0, at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(at, nl - at), line)) << text.substr(at, nl - at);
    ++count;
    at = nl + 1;
  }
  EXPECT_EQ(count, 1600u);
}
