// The check of a program that runs from an AppImage: that the mount it runs from is the one
// its image's runtime made, from that image, and that the process serving that mount holds
// the image open. What it answers names the image and keeps the file as it confirmed it, so
// that whoever writes over the image (the updater) writes over that file and no other, and
// whatever names the program for a later start names the image, never its passing mount.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tolvara::appimage {

using namespace std::chrono_literals;

// How long the search for the process that serves the mount may take.
inline constexpr std::chrono::milliseconds kImageCheckLimit = 2s;

// Why the check could not tie the program to an image: the reason, and whether the check ran
// out of its time before it could tell (a reason that passes: on a busy machine the search
// may take longer than its limit, and a check given more time may tell).
struct CheckFailure {
  std::string reason;
  bool cut_short = false;
};

// A file held open for as long as this lasts: while it is, no other file takes its device and
// inode, and the kernel names the path that reaches it now, wherever it was moved.
class HeldFile {
 public:
  explicit HeldFile(int fd) : fd_(fd) {}
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  int fd() const { return fd_; }
  // This process's link to the file in /proc.
  std::filesystem::path link() const;

 private:
  int fd_;
};

// Why path_now names no path: none names the file now (it was removed, or replaced, or moved
// to another file system, which copies it), or `closed` is where the kernel names it, in a
// folder closed to this process's file identity (the file is there, but cannot be looked at).
struct NoPathNow {
  std::filesystem::path closed;  // empty: no path names the file
};

// The path that names the file that a link of /proc (/proc/self/exe, /proc/self/fd/<n>)
// reaches: the kernel's name of it, confirmed by its device and inode (a symbolic link held
// open as itself is named as itself); otherwise why there is none.
std::expected<std::filesystem::path, NoPathNow> path_now(const std::filesystem::path& link);

// The AppImage the program runs from, confirmed: its path (links resolved), the file as the
// check saw it, and that file held open (the check's own descriptor of it).
struct RunningImage {
  std::filesystem::path file;
  struct stat checked {};
  std::shared_ptr<const HeldFile> held;
};

// For the running program's file `exe` (reached through `handle`): nothing when it lies in
// no AppDir; otherwise the AppImage it runs from, confirmed, or why it could not be tied to
// one (a reason that begins "it could not confirm ..." or "it runs inside the AppDir ...";
// cut short when the search for the image's server reached `limit` first).
std::optional<std::expected<RunningImage, CheckFailure>> running_image(
    const std::filesystem::path& exe, const std::filesystem::path& handle,
    std::chrono::milliseconds limit = kImageCheckLimit);

// A copy of an image unpacked into a folder, as `--appimage-extract` leaves it for good and
// `--appimage-extract-and-run` makes it for one run: APPDIR names a folder that is no mount,
// that holds the running program's file `exe` and an AppRun.
struct UnpackedImage {
  std::filesystem::path folder;
  // It lies in the temporary folder ($TMPDIR, else /tmp), where `--appimage-extract-and-run`
  // unpacks it and removes it when the program ends.
  bool temporary = false;
};
std::optional<UnpackedImage> unpacked_image(const std::filesystem::path& exe);

// Whether the file at the path is a type-2 AppImage (by the mark in its ELF header).
bool is_type2_image(const std::filesystem::path& path);

// An image that a FUSE mount serves.
struct ServedImage {
  std::uint64_t connection = 0;  // the mount's FUSE connection, as the kernel numbers it
  std::uint64_t device = 0;      // the image's device and inode
  std::uint64_t inode = 0;
  std::string mount_point;  // for the reasons
};

// Where the processes are listed, and how long the search may look.
struct ProcessTable {
  std::filesystem::path root = "/proc";
  std::chrono::milliseconds limit = kImageCheckLimit;
};

// Whether the process that serves the mount's FUSE connection holds the image open. Only
// what /proc says of each process is read (the targets of its descriptors' links, the
// fdinfo of its /dev/fuse descriptors and, for that server, of the others, and its mount
// table): no file of another process is looked up, so a stopped FUSE server elsewhere
// delays nothing. The parent chain of this process, where an image's runtime is, comes
// first. A kernel that does not name the connection of a /dev/fuse descriptor in its
// fdinfo (an older one) leaves only the weaker test: some process that holds /dev/fuse open holds the
// image. Fails with the reason, also when the limit is reached first (cut short).
std::expected<void, CheckFailure> find_image_server(const ServedImage& image, const ProcessTable& where = {});

// The kernel's number of a device, as fdinfo and /sys/fs/fuse/connections write it.
std::uint64_t kernel_device_number(unsigned major, unsigned minor);

}  // namespace tolvara::appimage
