// updater_install_helper <file> <package file> [arguments...]: installs the package over
// the file (the file as it is at the start is the one confirmed) and restarts into it with
// this process's arguments.
// updater_install_helper --detect <out file>: writes what this executable was installed as
// ("<package type> <file>", or "unknown: <why>") to the out file.
// updater_install_helper --update <origin> <key setting> <out file>: the program's own
// update, as it runs: checks the update service at the origin, keeps the offered package,
// installs it over what this executable was installed as and restarts into it. Writes
// "error: <status error>" to the out file when the check or the install failed. Started
// inside an AppDir with a file "version" at its top (the new image), it writes
// "restarted: <version> <APPIMAGE> <arguments...>" instead. $TEST_BEFORE_INSTALL, when set,
// is a shell command run between the check and the install.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kernel/app.hpp"
#include "platform/files.hpp"
#include "support/fake_shell.hpp"
#include "updater/facility.hpp"
#include "updater/updater.hpp"

namespace {

using namespace tolvara;

int write_out(const char* out, const std::string& text) { return files::write_atomic(out, text) ? 0 : 2; }

int update(int argc, char** argv) {
  const char* out = argv[4];
  const char* appdir = std::getenv("APPDIR");
  if (appdir) {
    if (auto version = files::read_regular_file(std::filesystem::path(appdir) / "version")) {
      const char* image = std::getenv("APPIMAGE");
      std::string text = "restarted: " + *version + " " + (image ? image : "-");
      for (int i = 1; i < argc; ++i) text += std::string(" ") + argv[i];
      return write_out(out, text);
    }
  }
  runtime::TaskRunner runner{2};
  kernel::App app{std::make_shared<test::FakeShell>(), runner};
  app.manage(std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt));
  updater::configure({.public_key = argv[3], .api_origin = [origin = std::string(argv[2])] { return origin; }});
  auto checked = asio::co_spawn(runner.executor(), updater::check_for_update(app), asio::use_future).get();
  // What happens between the check and the install, as the test sets it.
  if (const char* meanwhile = std::getenv("TEST_BEFORE_INSTALL"); meanwhile && std::system(meanwhile) != 0) return 3;
  if (checked && checked->phase == "ready") (void)updater::install_ready_update(app);  // restarts on success
  return write_out(out, "error: " + updater::update_status(app.state()).error.value_or("none"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--detect") == 0) {
    auto found = updater::detect_installation();
    std::string text = found ? found->package_type + " " + found->executable.string() : "unknown: " + found.error();
    return write_out(argv[2], text);
  }
  if (argc == 5 && std::strcmp(argv[1], "--update") == 0) return update(argc, argv);
  if (argc < 3) return 2;
  updater::Installation installation{"bin", argv[1]};
  if (struct stat st{}; ::lstat(argv[1], &st) == 0) installation.confirmed = updater::FileIdentity::of(st);
  auto package = files::read_regular_file(argv[2]);
  if (!package) return 2;
  if (auto ok = updater::install_package(installation, *package); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 3;
  }
  std::string failed = updater::restart_in_place(installation);
  std::fprintf(stderr, "%s\n", failed.c_str());
  return 4;
}
