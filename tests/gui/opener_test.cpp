// The opener hands addresses and folders to the desktop's default program through GIO:
// here a recording program registered as the default for web pages and folders.
#include "gui_support.hpp"

#include <fstream>

#include "platform/desktop_entry.hpp"
#include "platform/paths.hpp"
#include "shell/opener.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;

namespace {

struct Opener : test::GuiTest {
  test::TempDir dir;
  fs::path record = dir / "opened.txt";

  void SetUp() override {
    // with-display gives every test process its own XDG folders.
    fs::path data = *paths::data_dir();
    fs::path config = *paths::config_dir();
    fs::path recorder = dir / "recorder.sh";
    test::write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    test::write_text(data / "applications/recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                         " %u\nMimeType=x-scheme-handler/https;inode/directory;\n");
    test::write_text(config / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
                     "inode/directory=recorder.desktop\n");
  }

  std::string wait_for_lines(std::size_t n) {
    std::string text;
    test::pump_until([&] {
      text = test::read_text(record);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
    });
    return text;
  }
};

}  // namespace

TEST_F(Opener, AddressesAndFoldersReachTheDefaultProgramUnchanged) {
  const std::string tricky = "https://tolvara.com/vi/dashboard?x=1&y=$(touch%20" + (dir / "pwned").string() + ")#top";
  ASSERT_TRUE(shell::open_uri(tricky).has_value());
  fs::create_directories(dir / "logs folder");
  auto folder = desktop::file_uri(dir / "logs folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "file://" + (dir / "logs%20folder").string());
  ASSERT_TRUE(shell::open_uri(*folder).has_value());
  std::string lines = wait_for_lines(2);
  EXPECT_NE(lines.find(tricky + "\n"), std::string::npos) << lines;
  // GIO gives a local folder to the program as its path.
  EXPECT_NE(lines.find((dir / "logs folder").string() + "\n"), std::string::npos) << lines;
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(Opener, NoProgramForTheAddressIsAnError) {
  auto r = shell::open_uri("gopher://example.com/");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}
