#include "tools/settings_notes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tolvara::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotesLog = "tolvara_connect_lib::mcp";
constexpr std::string_view kNotesFile = "mcp-files.json";
// A bound on the record only: a note is made for a config.toml whose last line had no line
// end, and goes once the entry leaves that file.
constexpr std::size_t kMaxNotes = 1024;

// The settings file as its writer sees it: links followed.
using Identity = SettingsNotes::Note;

Identity identity_of(const fs::path& settings) {
  Identity id;
  if (struct stat st{}; ::stat(settings.c_str(), &st) == 0) {
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
  }
  std::error_code ec;
  fs::path real = fs::weakly_canonical(settings, ec);
  if (!ec && text::valid_utf8(real.native())) id.path = real.native();
  return id;
}

}  // namespace

// {"files": [{"path": text, "device": number, "inode": number}, ...]}, each item with the
// path or the device and inode or both. The record of earlier versions, whose items carry
// "created" and "line_end" flags, reads too: an item whose "line_end" is false says nothing.
SettingsNotes SettingsNotes::load() {
  auto dir = paths::app_data_dir();
  return load(dir ? std::optional(*dir / kNotesFile) : std::nullopt);
}

SettingsNotes SettingsNotes::load(std::optional<fs::path> file) {
  SettingsNotes notes;
  notes.file_ = std::move(file);
  if (!notes.file_) return notes;
  std::error_code ec;
  if (fs::symlink_status(*notes.file_, ec).type() == fs::file_type::not_found) return notes;
  auto text = files::read_private_file(*notes.file_);
  std::optional<json::Json> root;
  if (text) {
    if (auto parsed = json::parse(*text)) root = std::move(*parsed);
  }
  const json::Json* files = root ? json::find_member(*root, "files") : nullptr;
  if (!files || !files->is_array()) {
    notes.unreadable_ = true;
    return notes;
  }
  for (const auto& item : *files) {
    Note note{json::u64_member(item, "device"), json::u64_member(item, "inode"), json::text_member(item, "path")};
    if (json::flag_member(item, "line_end") == false) continue;
    if (note.device.has_value() != note.inode.has_value()) note.device = note.inode = std::nullopt;
    if (!note.inode && !note.path) continue;
    notes.notes_.push_back(std::move(note));
  }
  return notes;
}

namespace {

// Whether the note names the file of that identity: the same file under any name, also
// after its device got another number; a note of an earlier version of the record, which
// names the path only, by that path. Another file at the noted path is not the noted file,
// which may be elsewhere for now (its folder moved away) and come back.
bool names(const SettingsNotes::Note& note, const Identity& id) {
  if (!note.inode) return note.path && note.path == id.path;
  return id.inode == note.inode && (id.device == note.device || (note.path && note.path == id.path));
}

}  // namespace

bool SettingsNotes::line_end_added(const fs::path& settings) const {
  Identity id = identity_of(settings);
  const bool found = std::any_of(notes_.begin(), notes_.end(), [&](const Note& n) { return names(n, id); });
  seen_[settings.native()] = std::move(id);
  return found;
}

void SettingsNotes::set_line_end_added(const fs::path& settings, bool added) {
  const std::vector<Note> before = notes_;
  Identity id = identity_of(settings);
  // The notes of the file as it was when last looked at, before it was written anew, go too.
  if (auto seen = seen_.find(settings.native()); seen != seen_.end()) {
    std::erase_if(notes_, [&](const Note& n) { return names(n, seen->second); });
  }
  std::erase_if(notes_, [&](const Note& n) { return names(n, id); });
  if (added && (id.inode || id.path)) {
    notes_.push_back(id);
    if (notes_.size() > kMaxNotes) notes_.erase(notes_.begin());
  }
  seen_[settings.native()] = std::move(id);
  changed_ |= notes_ != before;
}

std::expected<void, std::string> SettingsNotes::save() {
  if (!changed_) return {};
  if (!file_) return std::unexpected("no data folder for the notes of the MCP settings files");
  if (unreadable_) files::set_aside_unreadable(*file_, kNotesLog);
  json::Json list = json::Json::array();
  for (const auto& note : notes_) {
    json::Json item = json::Json::object();
    if (note.path) item["path"] = *note.path;
    if (note.inode) {
      item["device"] = *note.device;
      item["inode"] = *note.inode;
    }
    list.push_back(std::move(item));
  }
  json::Json root = json::Json::object();
  root["files"] = std::move(list);
  if (auto written = files::write_private_file(*file_, json::pretty(root) + "\n"); !written) {
    std::string error = "could not write " + file_->string() + ": " + written.error().message;
    log::warn(kNotesLog, "{}", error);
    return std::unexpected(std::move(error));
  }
  unreadable_ = false;
  changed_ = false;
  return {};
}

namespace {

constexpr std::string_view kLockFile = "settings-files.lock";

// This user's private folder in the system's temporary folder: made owner-only when
// missing. One that is a link, not this user's, or open to others is an error of the lock
// (EBUSY): another user took the name first, and going on unlocked would let them turn the
// lock off.
std::expected<fs::path, files::IoError> private_temporary_folder() {
  auto failed = [](std::string what, int err) {
    std::error_code ec(err, std::generic_category());
    return std::unexpected(files::IoError{ec, what + ": " + ec.message()});
  };
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(files::IoError{ec, "no temporary folder: " + ec.message()});
  const fs::path folder = base / (std::string(paths::kIdentifier) + "-" + std::to_string(files::file_uid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed("could not make " + folder.string(), errno);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link or a file in its place is someone else's doing, as a folder of theirs is.
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) errno = EBUSY;
  if (fd < 0) return failed("could not open " + folder.string(), errno);
  struct stat st {};
  const bool read = ::fstat(fd, &st) == 0;
  const int read_error = errno;
  ::close(fd);
  if (!read) return failed("could not read " + folder.string(), read_error);
  if (st.st_uid != files::file_uid() || (st.st_mode & 077) != 0) {
    return std::unexpected(files::IoError{std::make_error_code(std::errc::device_or_resource_busy),
                                          folder.string() + " is not this user's private folder"});
  }
  return folder;
}

}  // namespace

std::expected<fs::path, files::IoError> SettingsFilesLock::lock_file() {
  if (auto dir = paths::app_data_dir()) {
    std::error_code ec = files::make_folders(*dir);
    if (!ec && fs::is_directory(*dir, ec)) return *dir / kLockFile;
    // A data folder that fails for a passing reason is not given up for the other place:
    // another process may hold the lock in it.
    if (ec && !files::place_cannot_lock(ec.value())) {
      return std::unexpected(files::IoError{ec, "could not make the folder " + dir->string() + ": " + ec.message()});
    }
  }
  auto folder = private_temporary_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kLockFile;
}

std::expected<SettingsFilesLock, std::string> SettingsFilesLock::acquire(std::chrono::milliseconds limit) {
  auto file = lock_file();
  auto lock = file ? files::ProcessLock::acquire(*file, limit, kNotesLog)
                   : files::ProcessLock::without_file(
                         files::IoError{file.error().code, "the settings files have no lock file: " + file.error().message},
                         kNotesLog);
  if (!lock) return std::unexpected("the settings files could not be locked: " + lock.error().message);
  return SettingsFilesLock(std::move(*lock));
}

}  // namespace tolvara::tools
