// Who the program is. Run as root for a user (a sudo that keeps HOME), the program works in
// that user's home as the user would. Before it starts anything else it takes the user's
// groups and file-system identity (fsgid and fsuid of its one thread, which every thread
// started later inherits), so that the folders its environment names are judged as theirs;
// then a start that needs no right of root's becomes the user wholly (real, effective and
// saved ids), before any library starts: no process of it can run code that the user placed
// (their GTK modules, media plugins, PKCS#11 modules) with root's rights, and all it makes is
// theirs. A start that keeps root's rights (the relay's port) keeps the file-system identity
// only, and the children it starts on the user's behalf take the user's whole identity. The
// kernel then judges every read, write, folder and lock as the user's own: a name the user
// can change (a link, a hard link, a FIFO, a variable of their shell) reaches nothing the
// user could not reach. A user's own run and root's own home are left as they are.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvara::files {

namespace fs = std::filesystem;

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  bool operator==(const Identity&) const = default;
};

// What the decision looks at: the process's effective user and its home folder as the
// program finds it (paths::home_dir).
struct OwnerFacts {
  uid_t euid = 0;
  std::optional<fs::path> home;
};
OwnerFacts process_owner_facts();

// The home's owner when the process runs as root and the home is a folder that root does
// not own: its uid, with the group and supplementary groups of that uid's account (the
// home's group alone when the uid has no account). Nothing otherwise.
std::optional<Identity> home_owner(const OwnerFacts& facts);

// The program acting as its home's owner (`home_owner`), from `start` until it goes: the
// process takes the owner's supplementary groups, and the calling thread the owner's fsgid
// and fsuid, which threads started from it later inherit. When it goes, the calling thread
// and the process are root's again (tests; the program keeps it for its whole run). Start
// it on the thread it goes on.
class ActingAsOwner {
 public:
  // Nothing is taken (and nothing held) when the process needs no other identity. Refused,
  // with the reason, while the process has more than one thread (those would stay root's)
  // or when the kernel refuses the identity.
  static std::expected<ActingAsOwner, std::string> start(const OwnerFacts& facts = process_owner_facts());
  ActingAsOwner(ActingAsOwner&& other) noexcept;
  ActingAsOwner& operator=(ActingAsOwner&&) = delete;
  ActingAsOwner(const ActingAsOwner&) = delete;
  ActingAsOwner& operator=(const ActingAsOwner&) = delete;
  ~ActingAsOwner();

  bool acting() const { return acting_; }

  // Becomes the user wholly: their real, effective and saved user and group ids (the groups
  // are theirs already). Root's rights are gone for good: nothing is given back when this
  // goes, and acting_identity() answers nothing from then on, as the process and all it
  // starts are the user's own. Does nothing when nothing was taken. Call it while the
  // process runs one thread; fails with the reason.
  std::expected<void, std::string> become_wholly();

 private:
  ActingAsOwner() = default;
  bool acting_ = false;
};

// The identity the program acts as for its user while an ActingAsOwner holds one and the
// process still has root's rights: children started on the user's behalf take it. Nothing
// for a user's own run, root's own home, or once the process has become the user wholly.
std::optional<Identity> acting_identity();

// The user the program was started for by root (ActingAsOwner, also once it has become them
// wholly), as its sentences name them: "user 1000 (alice)", or "user 1000" when the uid has
// no account. Nothing for a user's own run or root's own home. A refusal that comes from
// that user's rights names them with it.
std::optional<std::string> acting_user();

// The process's supplementary groups (while it acts for a user, that user's).
std::vector<gid_t> process_groups();

// The user whose files the calling thread makes and may touch: its fsuid and fsgid.
uid_t file_uid();
gid_t file_gid();

// The folder and the missing folders above it, as fs::create_directories makes them
// (mode & ~umask). Existing folders, and links to folders, are used as they are.
std::error_code make_folders(const fs::path& folder, mode_t mode = 0777);

}  // namespace tolvara::files
