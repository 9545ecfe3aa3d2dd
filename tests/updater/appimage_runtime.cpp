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
#include "support/app_run.hpp"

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
    status = tolvara::test::run_app_run(point, image.string(), argv);
    ::umount2(point.c_str(), MNT_DETACH);
  }
  ::rmdir(point.c_str());
  return status;
}
