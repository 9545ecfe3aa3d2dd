#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "platform/log.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;

TEST(Log, LineFormat) {
  // 2026-02-03 04:05:06 UTC
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1770091506));
  EXPECT_EQ(log::format_line(when, "tolvara_connect_lib::session", log::Level::warn, "keychain read failed: x"),
            "[2026-02-03][04:05:06][tolvara_connect_lib::session][WARN] keychain read failed: x");
  EXPECT_EQ(log::format_line(when, "t", log::Level::info, "m"), "[2026-02-03][04:05:06][t][INFO] m");
  EXPECT_EQ(log::format_line(when, "t", log::Level::error, "m"), "[2026-02-03][04:05:06][t][ERROR] m");
}

TEST(Log, RotatesAtTheLimitAndKeepsThreeMovedFiles) {
  test::TempDir dir;
  log::init(log::Console::none,
            log::FileOptions{.folder = dir.path(), .base_name = "app", .max_bytes = 300, .keep = 3});
  for (int i = 0; i < 200; ++i) log::info("tolvara_connect_lib", "line {} of the rotation test", i);
  log::debug("tolvara_connect_lib", "debug records are dropped");
  log::flush();

  std::vector<fs::path> rotated;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    auto name = e.path().filename().string();
    EXPECT_LE(fs::file_size(e.path()), 300u) << name;
    if (name != "app.log") rotated.push_back(e.path());
  }
  EXPECT_EQ(rotated.size(), 3u);
  for (const auto& p : rotated) {
    EXPECT_TRUE(
        std::regex_match(p.filename().string(), std::regex(R"(app_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(\.\d+)?\.log)")))
        << p.filename();
  }
  std::string current = test::read_text(dir / "app.log");
  EXPECT_NE(current.find("line 199 of the rotation test"), std::string::npos);
  EXPECT_EQ(current.find("debug records"), std::string::npos);
  log::init(log::Console::none, std::nullopt);
}

TEST(Log, EachRecordReachesTheFileWithoutAFlush) {
  // What is in the file survives a crash of the program; nothing may wait in a buffer.
  test::TempDir dir;
  log::init(log::Console::none, log::FileOptions{.folder = dir.path(), .base_name = "app"});
  log::info("tolvara_connect_lib::t", "first info line");
  EXPECT_TRUE(test::read_text(dir / "app.log").ends_with("][tolvara_connect_lib::t][INFO] first info line\n"));
  log::warn("tolvara_connect_lib::t", "a warning");
  log::info("tolvara_connect_lib::t", "info after the warning");
  std::string text = test::read_text(dir / "app.log");
  EXPECT_NE(text.find("][WARN] a warning\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("][tolvara_connect_lib::t][INFO] info after the warning\n")) << text;
  log::init(log::Console::none, std::nullopt);
}

// Without a descriptor left the log cannot be opened: its lines go to standard error, and
// once descriptors are free again they reach the file.
TEST(Log, AFileThatCouldNotBeOpenedForWantOfDescriptorsIsOpenedLater) {
  test::TempDir dir;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  log::init(log::Console::none, log::FileOptions{.folder = dir.path(), .base_name = "app"});
  log::info("tolvara_connect_lib::t", "while no descriptor is left");
  const bool opened = fs::exists(dir / "app.log");
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_FALSE(opened);
  log::info("tolvara_connect_lib::t", "once descriptors are free");
  EXPECT_TRUE(test::read_text(dir / "app.log").ends_with("][tolvara_connect_lib::t][INFO] once descriptors are free\n"));
  log::init(log::Console::none, std::nullopt);
}
