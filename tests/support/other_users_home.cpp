#include "support/other_users_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace tolvara::test {

namespace fs = std::filesystem;

OtherUsersHome::OtherUsersHome() : home_("HOME", dir_.path().string()) {
  if (::chown(dir_.path().c_str(), kOtherUid, kOtherGid) != 0) throw std::runtime_error("chown of the home failed");
}

void OtherUsersHome::user_folder(const std::string& relative) const {
  const fs::path at = dir_.path() / relative;
  fs::create_directories(at);
  for (fs::path p = at; p != dir_.path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
    if (::lchown(p.c_str(), kOtherUid, kOtherGid) != 0) throw std::runtime_error("chown failed: " + p.string());
  }
}

void OtherUsersHome::user_file(const std::string& relative, const std::string& text) const {
  const fs::path at = dir_.path() / relative;
  if (at.parent_path() != dir_.path()) user_folder(fs::relative(at.parent_path(), dir_.path()).string());
  write_text(at, text);
  ::chmod(at.c_str(), 0600);
  if (::lchown(at.c_str(), kOtherUid, kOtherGid) != 0) throw std::runtime_error("chown failed: " + at.string());
}

std::map<std::string, std::string> owners_and_modes(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    found[it->path().lexically_relative(root).string()] =
        std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode;
  }
  return found;
}

std::string others(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode);
  return std::to_string(kOtherUid) + ":" + std::to_string(kOtherGid) + " " + text;
}

}  // namespace tolvara::test
