// A stand-in for an AppImage's runtime, for the updater's tests: an image is this program's
// file with the type-2 mark written at offset 8 and a last line "#contents:<folder>"
// appended. Started as that image (as root, in a mount namespace of its own), it serves the
// folder read-only through FUSE at a new mount point in $TMPDIR, made from the image's file
// as the runtime makes it, holds the image open while it serves, starts the folder's
// AppRun there with APPDIR and APPIMAGE set and its own arguments, and when that ends,
// removes the mount and ends with its status.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuse_mirror.hpp"
#include "platform/files.hpp"

extern char** environ;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  (void)argc;
  std::error_code ec;
  const fs::path image = fs::read_symlink("/proc/self/exe", ec);
  auto bytes = tolvara::files::read_regular_file(image);
  if (ec || !bytes) return 120;
  const std::string mark = "\n#contents:";
  const auto at = bytes->rfind(mark);
  if (at == std::string::npos) return 121;
  std::string contents = bytes->substr(at + mark.size());
  while (!contents.empty() && contents.back() == '\n') contents.pop_back();

  const char* tmp = std::getenv("TMPDIR");
  std::string point =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/.mount_" + image.filename().string().substr(0, 6) + "XXXXXX";
  if (!::mkdtemp(point.data())) return 122;

  int status = 123;
  {
    tolvara::test::FuseMirror mirror(contents, image);
    if (!mirror.available()) return 124;
    ::fcntl(mirror.device(), F_SETFD, FD_CLOEXEC);  // the program does not get it
    const std::string type = "fuse." + image.filename().string();
    if (::mount(image.c_str(), point.c_str(), type.c_str(), MS_RDONLY | MS_NOSUID | MS_NODEV,
                mirror.mount_options().c_str()) != 0) {
      std::perror("mount");
      ::rmdir(point.c_str());
      return 125;
    }
    // The environment is made before the fork: the child only starts the program.
    std::vector<std::string> variables = {"APPDIR=" + point, "APPIMAGE=" + image.string()};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "APPDIR=", 7) != 0 && std::strncmp(*e, "APPIMAGE=", 9) != 0) variables.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string app_run = point + "/AppRun";
    const pid_t child = ::fork();
    if (child == 0) {
      ::execve(app_run.c_str(), argv, envp.data());
      ::_exit(126);
    }
    int wstatus = 0;
    if (child > 0 && ::waitpid(child, &wstatus, 0) == child) {
      status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    ::umount2(point.c_str(), MNT_DETACH);
  }
  ::rmdir(point.c_str());
  return status;
}
