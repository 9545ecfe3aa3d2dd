// How this program is started again later: the one answer for everything the program writes
// for others to start it (the MCP clients' entries, the login autostart entry, the handler of
// its links). Run from an AppImage, the program's own file lies in a mount that goes when
// the program ends: the answer is then the image that mount was made from, and when that
// image cannot be confirmed there is no answer, only why. Run from an image unpacked into a
// lasting folder, it is that folder's AppRun (itself, also when it is a link).
//
// A file's path can change while the program runs (the user moves the image into another
// folder, a package manager installs the next version over the executable, the program's own
// update replaces its image): what the check found is kept, but the path is asked for anew
// right before each write, and it names the file that starts the program then, or there is
// none.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tolvara::start_path {

// Why no path starts the program later: a whole sentence for the user, and whether the check
// of its AppImage ran out of its time before it could tell (a reason that passes: a check
// given its time may find the path).
struct NoPath {
  std::string sentence;
  bool cut_short = false;
};

// The file that starts this program, as the check found it.
class Program {
 public:
  struct Found;
  explicit Program(std::shared_ptr<const Found> found) : found_(std::move(found)) {}

  // The path that starts the program now: where the file was found while that path holds
  // it; for an executable of its own (no image, no unpacked folder), that path while it names
  // an executable regular file (a package manager put the next version there); where the
  // program's own update put the next version while that file is there; where the file was
  // moved to (the program holds the file, so the kernel names its path). Fails with a whole
  // sentence for the user that says what happened when none of these holds (the file was
  // removed, or moved to another file system, which copies it; another file took its place;
  // a folder on the way is closed to the user it acts for, or the file may not be run by
  // them, who is named).
  // Reads a few links and stats; call it right before writing.
  std::expected<std::filesystem::path, std::string> now() const;

  // Where the check found the file: what the program's own entries name, whatever happened
  // to the file since.
  const std::filesystem::path& found_at() const;

 private:
  // now() before the check that the user it acts for may run the file.
  std::expected<std::filesystem::path, std::string> located() const;
  std::shared_ptr<const Found> found_;
};

// What starts this program: the AppImage it runs from (confirmed as the updater confirms it),
// the AppRun of a lasting folder its image was unpacked into, otherwise its executable. The
// image check reads /proc and may take up to its limit: call it off the window's thread, and
// once for each writer's call, whose steps all use that one answer. An answer that cannot
// change (the image confirmed, an unpacked folder, or no image at all) is kept and every
// later call answers the same; a failure may pass (a search cut short on a busy machine), so
// the next call checks again. Calls made meanwhile wait for the one at work.
std::expected<Program, NoPath> program();

// program() for a caller that cannot act on an answer cut short (its entries could not be
// told from another install's): the check of the AppImage given its own full limit
// (appimage::kImageCheckLimit), also where set_image_check_limit shortened the limit.
std::expected<Program, NoPath> program_checked_in_full();

// program(), then its path now: for those that write nothing (they show it, or only need to
// know that there is one).
std::expected<std::filesystem::path, std::string> path_now();

// The running program's executable as the first call found it (the kernel's name of it then),
// kept: a package manager that replaces the file later leaves the kernel naming a deleted
// file. The program's start makes the first call. Empty when the kernel did not name it.
const std::filesystem::path& executable();

// Works the answer out on the blocking pool now, so that a later call finds it ready.
void prepare();

// The program's own update put its next version, the file `installed`, at `path` in the place
// of the file `replaced` (device and inode count): while that file is there, it is what
// starts the program of `replaced` later.
void updated(const struct stat& replaced, const std::filesystem::path& path, const struct stat& installed);

// How long the image check may search, and how long it may when asked in full (tests shorten
// them to make them fail); nothing restores the check's own limit.
void set_image_check_limit(std::optional<std::chrono::milliseconds> limit,
                           std::optional<std::chrono::milliseconds> in_full = std::nullopt);

}  // namespace tolvara::start_path
