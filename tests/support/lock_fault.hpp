// Places where the program's locks cannot work, and failures of a lock file that pass, as
// the system gives them.
//
// While a FlockFault lives, every flock of the test's process answers -1 with its error
// (ENOLCK, EOPNOTSUPP, EINVAL), as a network home folder without its lock service does.
// While an OpenFault lives, every open of its one path answers -1 with its error (EIO, or
// EMFILE at that one open only). The stand-ins are the test program's own flock and open,
// which the program's libraries call in place of the C library's.
#pragma once

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvara::test {

class FlockFault {
 public:
  explicit FlockFault(int error);
  ~FlockFault();
  FlockFault(const FlockFault&) = delete;
  FlockFault& operator=(const FlockFault&) = delete;
};

class OpenFault {
 public:
  OpenFault(const std::filesystem::path& file, int error);
  ~OpenFault();
  OpenFault(const OpenFault&) = delete;
  OpenFault& operator=(const OpenFault&) = delete;
};

// The places that cannot hold a lock: a lock goes on unlocked there, saying why (`reason`
// is part of what it says) once per lock file. A read-only folder needs a mount of its own
// and is tested where one can be made.
struct UnlockablePlace {
  enum class Kind { link_to_file, link_to_nothing, folder, fifo, flock_fails };
  const char* name;
  Kind kind;
  int flock_error;  // with flock_fails
  const char* reason;
};
inline constexpr UnlockablePlace kUnlockablePlaces[] = {
    {"a link to a file", UnlockablePlace::Kind::link_to_file, 0, "link"},
    {"a link to nothing", UnlockablePlace::Kind::link_to_nothing, 0, "link"},
    {"a folder", UnlockablePlace::Kind::folder, 0, "not a regular file"},
    {"a fifo", UnlockablePlace::Kind::fifo, 0, "not a regular file"},
    {"ENOLCK", UnlockablePlace::Kind::flock_fails, ENOLCK, "No locks available"},
    {"EOPNOTSUPP", UnlockablePlace::Kind::flock_fails, EOPNOTSUPP, "not supported"},
    {"EINVAL", UnlockablePlace::Kind::flock_fails, EINVAL, "Invalid argument"},
};

// The place made at the lock file's path (its folder must exist), or flock failing, while
// the object lives. A link points at a file of user data beside the lock file, or at a path
// where nothing is.
class UnlockableAt {
 public:
  UnlockableAt(const UnlockablePlace& place, const std::filesystem::path& lock_file);
  // Nothing was written through a link: its file keeps its data, nothing stands where the
  // other points.
  bool links_untouched() const;

 private:
  std::filesystem::path user_file_, nowhere_;
  std::optional<FlockFault> fault_;
};

// Failures of the lock file's open that pass (no descriptors left, an I/O error): a lock is
// not given up for them.
struct PassingFailure {
  const char* name;
  int open_error;
  const char* reason;  // part of the error
};
inline constexpr PassingFailure kPassingFailures[] = {
    {"EMFILE", EMFILE, "Too many open files"},
    {"EIO", EIO, "Input/output error"},
};

}  // namespace tolvara::test
