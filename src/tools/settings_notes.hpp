// What this program did to another program's settings file while its MCP entry is there:
// whether it created the file (so there was nothing of the user's to back up), and whether
// it ended the file's last line to set its own table after it (so that a removal takes
// that line end out again). Kept in "mcp-files.json" in the program's data folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvara::tools {

struct SettingsNote {
  bool created = false;
  bool line_end = false;

  bool operator==(const SettingsNote&) const = default;
};

// One read-modify-write of the notes. A note goes when its file is found gone (on load), when
// the entry leaves the file (`forget`), and the oldest goes when there are too many.
class SettingsNotes {
 public:
  // The notes in the data folder; none when the file is missing or does not read.
  static SettingsNotes load();
  // The notes in `file` (for tests); none when it is missing or does not read.
  static SettingsNotes load(std::optional<std::filesystem::path> file);

  std::optional<SettingsNote> find(const std::filesystem::path& settings) const;
  // A path that is not UTF-8 text gets no note.
  void put(const std::filesystem::path& settings, SettingsNote note);
  void forget(const std::filesystem::path& settings);

  // Writes the notes (owner-only, whole or not at all) when they changed. A failure is
  // logged and answers false.
  bool save();

 private:
  std::optional<std::filesystem::path> file_;
  std::vector<std::pair<std::string, SettingsNote>> notes_;  // oldest first
  bool unreadable_ = false;
  bool changed_ = false;
};

// Held around each change of an MCP settings file: the read, the notes, the backup and the
// write form one step in the process.
std::mutex& settings_files_mutex();

}  // namespace tolvara::tools
