// A stand-in for a type-2 AppImage's runtime: an image is this program's file with the
// type-2 mark written at offset 8 and a squashfs file system appended where its ELF file
// ends. Started as that image (as root), it mounts the image's file system with squashfuse
// at a new "$TMPDIR/.mount_XXXXXX" in a mount namespace of its own, starts the AppRun there
// with APPDIR and APPIMAGE set and its own arguments and standard streams, and when that
// ends, removes the mount and ends with its status. With TVA_IMAGE_LOG set, it appends
// "ended <status>" to that file as its last act. As a real runtime, it takes two options
// of its own, which need no FUSE: "--appimage-extract" unpacks the image into
// "squashfs-root" in the current folder (with unsquashfs), and "--appimage-extract-and-run"
// unpacks it into a new "$TMPDIR/appimage_extracted_XXXXXX", starts the AppRun there with
// APPDIR and APPIMAGE set and the arguments that follow, and removes the folder when it ends.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/app_run.hpp"

namespace fs = std::filesystem;

namespace {

// Where the file system starts: the end of the ELF file's section header table (a 64-bit
// little-endian file, as this program is).
std::uint64_t file_system_offset(int fd) {
  std::uint64_t table = 0;
  std::uint16_t entry = 0, count = 0;
  if (::pread(fd, &table, 8, 0x28) != 8 || ::pread(fd, &entry, 2, 0x3A) != 2 || ::pread(fd, &count, 2, 0x3C) != 2) {
    return 0;
  }
  return table + std::uint64_t{entry} * count;
}

bool is_mounted(const fs::path& point) {
  struct stat self{}, parent{};
  return ::stat(point.c_str(), &self) == 0 && ::stat(point.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

int finish(int status) {
  if (const char* log = std::getenv("TVA_IMAGE_LOG"); log && *log) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "ended %d\n", status);
      std::fclose(f);
    }
  }
  return status;
}

}  // namespace

int main(int, char** argv) {
  std::error_code ec;
  const fs::path image = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return finish(120);
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  const std::uint64_t offset = fd >= 0 ? file_system_offset(fd) : 0;
  if (fd >= 0) ::close(fd);
  if (offset == 0) return finish(121);
  const char* tmp = std::getenv("TMPDIR");
  const std::string temporary = tmp && *tmp ? tmp : "/tmp";

  const std::string option = argv[1] ? argv[1] : "";
  if (option == "--appimage-extract" || option == "--appimage-extract-and-run") {
    std::string folder = "squashfs-root";
    if (option != "--appimage-extract") {
      folder = temporary + "/appimage_extracted_XXXXXX";
      if (!::mkdtemp(folder.data())) return finish(123);
    }
    const std::string offset_text = std::to_string(offset);
    const pid_t unpack = ::fork();
    if (unpack == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::execl("/usr/bin/unsquashfs", "unsquashfs", "-f", "-no-progress", "-o", offset_text.c_str(), "-d",
              folder.c_str(), image.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int unpacked = 0;
    if (unpack < 0 || ::waitpid(unpack, &unpacked, 0) != unpack || !WIFEXITED(unpacked) || WEXITSTATUS(unpacked) != 0) {
      std::fprintf(stderr, "unsquashfs did not unpack the image\n");
      return finish(125);
    }
    if (option == "--appimage-extract") return finish(0);
    argv[1] = argv[0];  // the AppRun's own arguments follow the option
    const int status = tolvara::test::run_app_run(folder, image.string(), argv + 1);
    fs::remove_all(folder, ec);
    return finish(status);
  }

  // The mount is this process's own: it goes with the last process that uses it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount namespace");
    return finish(122);
  }
  std::string point = temporary + "/.mount_XXXXXX";
  if (!::mkdtemp(point.data())) return finish(123);

  const std::string offset_option = "offset=" + std::to_string(offset);
  const pid_t server = ::fork();
  if (server == 0) {
    // It ends with this runtime, however that ends; it keeps none of the program's streams.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl("/usr/bin/squashfuse", "squashfuse", "-f", "-o", offset_option.c_str(), image.c_str(), point.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 124;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool mounted = false;
  while (server > 0 && std::chrono::steady_clock::now() < until) {
    if ((mounted = is_mounted(point))) break;
    if (::waitpid(server, nullptr, WNOHANG) == server) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (mounted) {
    status = tolvara::test::run_app_run(point, image.string(), argv);
    ::umount2(point.c_str(), 0);
  } else {
    std::fprintf(stderr, "squashfuse did not mount the image\n");
  }
  if (server > 0) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  }
  ::umount2(point.c_str(), MNT_DETACH);
  ::rmdir(point.c_str());
  return finish(status);
}
