// The program's own updater: what the running program is (package type, file), the release
// manifest, the signed package's download, its installation beside the running program and
// the restart in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "updater/minisign.hpp"

struct stat;

namespace tolvara::updater {

using namespace std::chrono_literals;

// A file as a check saw it: which file it is (device and inode) and its state then (size
// and the time of its last change, which any write or change of mode moves on).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t changed_ns = 0;

  static FileIdentity of(const struct stat& st);
  bool same_file(const struct stat& st) const;
  // The same file, not written to since.
  bool unchanged(const struct stat& st) const;
  bool operator==(const FileIdentity&) const = default;
};

// What the running program was installed as and the file that an update replaces.
struct Installation {
  // "appimage" (the program runs from its own AppImage: $APPDIR is the FUSE mount that the
  // program's file lies on, made from the type-2 AppImage that $APPIMAGE names and served
  // by a process that holds it: that file; see image_check.hpp), "deb" or "rpm" (the system's package manager owns the executable
  // and updates it), "bin" (a plain executable that lies in no AppDir).
  std::string package_type{};
  std::filesystem::path executable{};  // empty when it could not be found
  // The file that the detection confirmed, as it saw it: the install writes over that file
  // and no other. Unset (an installation given by hand): whatever file is at the path.
  std::optional<FileIdentity> confirmed{};
};

// How long each package manager is given to say whether it owns the executable.
inline constexpr std::chrono::milliseconds kPackageQueryLimit = 5s;

// For the running executable (/proc/self/exe), its mount and this process's environment.
// Fails, with the reason, when a package manager could not say whether it owns the
// executable (such a program may be the package manager's), when the executable lies in
// an AppDir ($APPDIR, or a folder with an AppRun above it) without an AppImage it was
// started from, and when $APPIMAGE names a file that cannot be shown to be the image the
// program runs from (an image unpacked into a folder to run, a mount that no AppImage's
// runtime made, a mount made from another file, an image put in the place of the one
// served): the program does not update itself then.
std::expected<Installation, std::string> detect_installation();
// For that executable: the same rules, with what the kernel says of the file at that path.
std::expected<Installation, std::string> detect_installation(
    const std::filesystem::path& executable, std::chrono::milliseconds query_limit = kPackageQueryLimit);

// "deb" or "rpm" when dpkg-query or rpm (found on PATH) name a package that owns the file,
// nothing when each of them that is installed says no package does. A query that fails
// (another exit status than 0 or 1, a signal) or does not answer within the limit (it is
// killed then) fails with the reason, unless the other one names the owner.
std::expected<std::optional<std::string>, std::string> system_package_owning(
    const std::filesystem::path& file, std::chrono::milliseconds limit = kPackageQueryLimit);

// The processor architecture as the kernel names it ("x86_64", "aarch64").
std::string architecture();

struct Limits {
  std::chrono::milliseconds request = 30s;  // the manifest request, and connecting for the package
  std::chrono::milliseconds stall = 30s;    // the package body: no byte for this long ends it
  std::chrono::milliseconds total = 60min;  // the whole package download
  std::uint64_t max_package = 256ull << 20;
  std::size_t max_manifest = 1u << 20;
};

// An update the manifest offers: a version above the running one.
struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // already in the page's form
  json::Json manifest;                  // the whole manifest
  std::string url;                      // the package
  Signature signature;                  // its key id and trusted comment already checked
};

// The release manifest's text, read for the running version: nothing when it offers no
// version above it; the offer when its signature record holds for the key.
std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text, const PublicKey& key);

// Called for every piece of the package with its length and the announced total.
using Progress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Refuses a key setting that is missing or malformed. The endpoint keeps its four
  // placeholders ({{target}}, {{arch}}, {{bundle_type}}, {{current_version}}); they are
  // filled for the request from the installation.
  static std::expected<Updater, std::string> build(std::string_view public_key, std::string endpoint,
                                                   Installation installation, Limits limits = {});

  // The endpoint with its placeholders filled.
  const std::string& manifest_address() const { return address_; }

  // Nothing: no version above the running one (also for status 204).
  Task<std::expected<std::optional<Offer>, std::string>> check() const;
  // The package's bytes, verified.
  Task<std::expected<std::string, std::string>> download(const Offer& offer, Progress progress) const;

 private:
  Updater(PublicKey key, std::string address, Limits limits);
  PublicKey key_;
  std::string address_;
  Limits limits_;
  std::shared_ptr<const http::Client> client_;
};

// Writes the package beside the installed file (same folder, owner and mode) and renames
// it over that file, as every file of the program is written (files::write_atomic). On
// failure the installed file is as it was and nothing is left behind; what an install that
// was killed left beside the file goes with the next install, or the next detection that
// confirms the file. With a confirmed file, what is replaced is that file, unchanged since
// the detection saw it; a file moved, copied or linked into its place is left as it is and
// the install fails with a reason that begins with kChangedSinceCheck. Such a file is never
// removed: one that cannot be put back stays beside as "." + the file's name +
// ".moved-aside" (numbered from 2 when taken), which the reason names. Once installed, the
// new file is what starts the program later (start_path::updated).
// How long the end of the program waits for an install that has begun.
inline constexpr std::chrono::milliseconds kInstallLimit = 30s;
inline constexpr std::string_view kChangedSinceCheck =
    "cannot install the update: the program's file changed since the check";
std::expected<void, std::string> install_package(const Installation& installation, std::string_view package);

// The regular files beside the installed file under the names an install gives what it
// takes out of the file's place ("." + the file's name + ".moved-aside", numbered from 2),
// by name: an install killed right after its exchange leaves the old program there, and one
// that could not put back a file moved into the place leaves that file. Nothing the program
// does removes them (the detection only removes the second name of a killed install's new
// file); the user decides.
std::vector<std::filesystem::path> files_set_aside(const std::filesystem::path& installed);

// The arguments of a restart: this process's, less the links of the program's scheme,
// which were handled once already.
std::vector<std::string> restart_arguments(std::vector<std::string> args);

// Starts the installed file in place of this process with the same arguments (less the
// links). Answers only when that failed, with the reason.
std::string restart_in_place(const Installation& installation);

}  // namespace tolvara::updater
