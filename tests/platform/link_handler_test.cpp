// The handler of the program's links as the desktops' own readers take it: xdg-utils, which
// the desktops without GLib's own reader (none named, i3, sway, LXQt) and the browsers built
// on Chromium hand links to, and GLib. A stand-in program (link_receiver) registers itself as
// the program's start does and records the arguments it is started with.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/desktop_entry.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;

namespace {

constexpr const char* kLink = "tolvara://auth/callback?code=1&state=2";

struct Ran {
  int status = -1;
  std::string out;  // standard output and error
};

// Runs the program with exactly the environment given and waits for its end (at most the
// tests' wait limit; then it and its session are killed).
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  auto started = child::start({.program = argv.front(),
                               .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                               .search = true,
                               .environment = environment,
                               .out = pipe_fds[1],
                               .err = pipe_fds[1]});
  ::close(pipe_fds[1]);
  Ran ran;
  if (!started) {
    ::close(pipe_fds[0]);
    ran.out = started.error().message;
    return ran;
  }
  const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
  for (char buf[4096];;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(-*started, SIGKILL);
      ran.out += "\n(killed at the wait limit)";
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(*started, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

class LinkHandler : public ::testing::Test {
 protected:
  test::TempDir root;
  fs::path home = root / "home";
  fs::path data = home / ".local/share";
  fs::path config = home / ".config";
  fs::path record = root / "received.txt";
  fs::path handler = data / "applications" / desktop::kHandlerEntryName;

  void SetUp() override {
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(root / "system/data");
    fs::create_directories(root / "system/config");
  }

  // A session of a desktop that names itself nowhere (no XDG_CURRENT_DESKTOP, no session bus,
  // a Wayland display that nothing here connects to, as under sway, and no browser that a
  // failed hand-over falls back to), its system folders empty.
  std::vector<std::string> session() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + data.string(),
            "XDG_CONFIG_HOME=" + config.string(),
            "XDG_DATA_DIRS=" + (root / "system/data").string(),
            "XDG_CONFIG_DIRS=" + (root / "system/config").string(),
            "WAYLAND_DISPLAY=wayland-tva-test",
            "BROWSER=false",
            "LINK_RECEIVER_RECORD=" + record.string()};
  }

  // The stand-in program copied to `at` and registered from there.
  void register_at(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(TVA_LINK_RECEIVER, at);
    const Ran registered = run({at.string(), "register"}, session());
    ASSERT_EQ(registered.status, 0) << registered.out;
  }

  // What the stand-in received, once it has.
  std::string received() const {
    EXPECT_TRUE(test::eventually([&] { return fs::exists(record); })) << record;
    return test::read_text(record);
  }
};

}  // namespace

// Registered, the program is the scheme's default for xdg-utils too, with another handler of
// the scheme beside it that xdg-utils would choose otherwise; and xdg-open, with no desktop
// named, starts the program's file with the link. So also where an earlier version left its
// entry in the quoted form: the registration writes it anew.
TEST_F(LinkHandler, XdgUtilsNameAndStartTheProgramsEntry) {
  if (::access("/usr/bin/xdg-open", X_OK) != 0 || ::access("/usr/bin/xdg-mime", X_OK) != 0) {
    GTEST_SKIP() << "xdg-utils is not installed (scripts/setup installs it)";
  }
  const fs::path program = root / "bin/tolvara-connect";
  const struct Case {
    std::string what;
    std::string earlier;  // the handler's entry before the registration; empty: none
  } cases[] = {
      {"no entry yet", ""},
      {"an entry of the quoted form",
       "[Desktop Entry]\nType=Application\nName=TOLVARA Connect\nExec=\"" + program.string() +
           "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/tolvara;\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::remove_all(program.parent_path());
    fs::remove(record);
    SetUp();
    // Another handler of the scheme, preferred where no default is found.
    test::write_text(data / "applications/a-browser.desktop",
                     "[Desktop Entry]\nType=Application\nName=A browser\nExec=true %u\nInitialPreference=9\n"
                     "MimeType=x-scheme-handler/tolvara;\n");
    if (!c.earlier.empty()) test::write_text(handler, c.earlier);
    ASSERT_NO_FATAL_FAILURE(register_at(program));
    EXPECT_EQ(test::read_text(handler), desktop::url_handler_entry(program)) << c.what;

    const Ran query = run({"xdg-mime", "query", "default", "x-scheme-handler/tolvara"}, session());
    EXPECT_EQ(query.status, 0) << c.what << ": " << query.out;
    EXPECT_EQ(query.out, std::string(desktop::kHandlerEntryName) + "\n") << c.what;

    const Ran opened = run({"xdg-open", kLink}, session());
    EXPECT_EQ(opened.status, 0) << c.what << ": " << opened.out;
    if (opened.status == 0) {
      EXPECT_EQ(received(), std::string(kLink) + "\n") << c.what;
    }
  }
}

// A path that needs quoting is quoted in the entry, and GLib, which undoes the quotes, starts
// the program's file with the link.
TEST_F(LinkHandler, AQuotedPathIsStartedByGlib) {
  const fs::path program = root / "My Programs/TOLVARA Connect's/tolvara-connect";
  ASSERT_NO_FATAL_FAILURE(register_at(program));
  EXPECT_EQ(test::read_text(handler), desktop::url_handler_entry(program));
  EXPECT_NE(test::read_text(handler).find("\nExec=\"" + root.path().string() + "/My Programs/"), std::string::npos)
      << test::read_text(handler);
  const Ran launched = run({"gio", "launch", handler.string(), kLink}, session());
  EXPECT_EQ(launched.status, 0) << launched.out;
  if (launched.status == 0) {
    EXPECT_EQ(received(), std::string(kLink) + "\n");
  }
}

// A path that no desktop can start the program from (GLib looks for the Exec line's first
// word before it turns "%%" back into "%", and refuses a line that is not UTF-8; xdg-open
// starts neither) gets neither the handler of its links nor its start at login: the answer
// says why and what to do, and nothing is written. A plain path, and one that needs quotes,
// get both.
TEST_F(LinkHandler, APathNoDesktopStartsFromIsNotRegistered) {
  const struct Case {
    std::string what;
    std::string folder;  // the program's folder, under the test's root
    std::string why;     // after "... its path <path>"; empty: written
  } cases[] = {
      {"a plain path", "bin", ""},
      {"a path that needs quotes", "My Programs", ""},
      {"a \"%\" in the path", "100% mine", " holds a \"%\", which no desktop starts @ from; put the program where its "
                                          "path holds no \"%\" and start it there"},
      {"a path that is not UTF-8", "caf\xe9", " is not UTF-8 text, which no desktop starts @ from; put the program where "
                                           "its path is UTF-8 text and start it there"},
  };
  const fs::path autostart = config / "autostart/com.tolvara.connect.desktop";
  const struct Writer {
    std::string command, started, what;
  } writers[] = {
      {"register", "from its links", "the handler of a link"},
      {"autostart", "at login", "a program at login"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    SetUp();
    const fs::path program = root / c.folder / "tolvara-connect";
    fs::create_directories(program.parent_path());
    fs::copy_file(TVA_LINK_RECEIVER, program, fs::copy_options::overwrite_existing);
    for (const auto& w : writers) {
      const Ran ran = run({program.string(), w.command}, session());
      const std::string what = c.what + ", " + w.command;
      if (c.why.empty()) {
        EXPECT_EQ(ran.status, 0) << what << ": " << ran.out;
        continue;
      }
      const std::string shown = c.folder == "caf\xe9" ? (root / "caf\uFFFD/tolvara-connect").string() : program.string();
      std::string why = c.why;
      why.replace(why.find('@'), 1, w.what);
      EXPECT_EQ(ran.status, 1) << what;
      EXPECT_EQ(ran.out, "TOLVARA Connect cannot be started " + w.started + ": its path " + shown + why + "\n") << what;
    }
    if (c.why.empty()) {
      EXPECT_EQ(test::read_text(handler), desktop::url_handler_entry(program)) << c.what;
      EXPECT_TRUE(fs::exists(config / "mimeapps.list")) << c.what;
      EXPECT_EQ(test::read_text(autostart), desktop::autostart_entry(program)) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(handler)) << c.what;
      EXPECT_FALSE(fs::exists(config / "mimeapps.list")) << c.what;
      EXPECT_FALSE(fs::exists(autostart)) << c.what;
    }
  }
}
