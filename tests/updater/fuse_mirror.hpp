// A folder served read-only through FUSE, as an AppImage's runtime serves the file system
// of its image: a thread of this process answers the kernel, and whoever inherits the
// /dev/fuse descriptor (device()) makes the mount, with mount_options(), in a mount
// namespace of its own. The thread ends when that mount is gone or the object is
// destroyed. Given an image, it holds that file open meanwhile, as the runtime holds the
// image it serves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace tolvara::test {

class FuseMirror {
 public:
  explicit FuseMirror(std::filesystem::path source, const std::filesystem::path& image = {});
  ~FuseMirror();
  FuseMirror(const FuseMirror&) = delete;
  FuseMirror& operator=(const FuseMirror&) = delete;

  // False when this system offers no FUSE device.
  bool available() const { return fuse_ >= 0; }
  int device() const { return fuse_; }
  // "fd=N,rootmode=40000,user_id=U,group_id=G"
  std::string mount_options() const;

 private:
  void serve();
  void answer(const char* request);

  int fuse_ = -1;
  int stop_ = -1;  // an eventfd
  int image_ = -1;
  std::map<std::uint64_t, std::filesystem::path> nodes_;
  std::set<int> open_files_;
  std::thread thread_;
};

}  // namespace tolvara::test
