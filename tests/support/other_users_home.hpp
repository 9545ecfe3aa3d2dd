// A home folder that belongs to another user, for the tests of a program run as root with
// that user's HOME (a sudo that keeps HOME): what the program makes there must be the user's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_home.hpp"

namespace tolvara::test {

// A uid and gid that no account on the test machines has.
inline constexpr uid_t kOtherUid = 4242;
inline constexpr gid_t kOtherGid = 4242;

// A private temporary folder owned by kOtherUid:kOtherGid (mode 0700), set as HOME while it
// lives, with the XDG folders unset so that the program's folders lie in it. Only root can
// make it: tests skip without root.
class OtherUsersHome {
 public:
  OtherUsersHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }
  // A folder or file of the user's own (mode 0755 / 0600), made as the user would.
  void user_folder(const std::string& relative) const;
  void user_file(const std::string& relative, const std::string& text) const;

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv data_{"XDG_DATA_HOME", std::nullopt};
};

// Every path below `root`, links not followed, relative to it: "uid:gid mode" (mode in octal),
// e.g. {".codex/config.toml", "4242:4242 600"}.
std::map<std::string, std::string> owners_and_modes(const std::filesystem::path& root);

// "4242:4242 <mode>" for the other user.
std::string others(unsigned mode);

}  // namespace tolvara::test
