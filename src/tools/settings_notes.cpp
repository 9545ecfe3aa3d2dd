#include "tools/settings_notes.hpp"

#include <algorithm>
#include <system_error>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tolvara::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotesLog = "tolvara_connect_lib::mcp";
constexpr std::string_view kNotesFile = "mcp-files.json";
// Three targets per home folder: more notes only come from a changing environment.
constexpr std::size_t kMaxNotes = 64;

bool is_gone(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// {"files": [{"path": text, "created": bool, "line_end": bool}, ...]}; nothing when the
// text is not of that form.
std::optional<std::vector<std::pair<std::string, SettingsNote>>> parse_notes(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::nullopt;
  const json::Json* files = json::find_member(*root, "files");
  if (!files || !files->is_array()) return std::nullopt;
  std::vector<std::pair<std::string, SettingsNote>> notes;
  for (const auto& item : *files) {
    auto path = json::text_member(item, "path");
    auto created = json::flag_member(item, "created");
    auto line_end = json::flag_member(item, "line_end");
    if (!path || !created || !line_end) return std::nullopt;
    notes.emplace_back(std::move(*path), SettingsNote{*created, *line_end});
  }
  return notes;
}

}  // namespace

std::mutex& settings_files_mutex() {
  static std::mutex m;
  return m;
}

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
  auto read = text ? parse_notes(*text) : std::nullopt;
  if (!read) {
    notes.unreadable_ = true;
    return notes;
  }
  notes.notes_ = std::move(*read);
  const auto before = notes.notes_.size();
  std::erase_if(notes.notes_, [](const auto& note) { return is_gone(note.first); });
  notes.changed_ = notes.notes_.size() != before;
  return notes;
}

std::optional<SettingsNote> SettingsNotes::find(const fs::path& settings) const {
  auto it = std::find_if(notes_.begin(), notes_.end(), [&](const auto& n) { return n.first == settings.native(); });
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

void SettingsNotes::put(const fs::path& settings, SettingsNote note) {
  if (!text::valid_utf8(settings.native())) return;
  if (find(settings) == note) return;
  forget(settings);
  notes_.emplace_back(settings.native(), note);
  if (notes_.size() > kMaxNotes) notes_.erase(notes_.begin());
  changed_ = true;
}

void SettingsNotes::forget(const fs::path& settings) {
  changed_ |= std::erase_if(notes_, [&](const auto& n) { return n.first == settings.native(); }) > 0;
}

bool SettingsNotes::save() {
  if (!changed_) return true;
  if (!file_) {
    log::warn(kNotesLog, "no data folder for the notes of the MCP settings files");
    return false;
  }
  if (unreadable_) files::set_aside_unreadable(*file_, kNotesLog);
  json::Json list = json::Json::array();
  for (const auto& [path, note] : notes_) {
    json::Json item = json::Json::object();
    item["path"] = path;
    item["created"] = note.created;
    item["line_end"] = note.line_end;
    list.push_back(std::move(item));
  }
  json::Json root = json::Json::object();
  root["files"] = std::move(list);
  if (auto written = files::write_private_file(*file_, json::pretty(root) + "\n"); !written) {
    log::warn(kNotesLog, "could not write the notes of the MCP settings files: {}", written.error().message);
    return false;
  }
  unreadable_ = false;
  changed_ = false;
  return true;
}

}  // namespace tolvara::tools
