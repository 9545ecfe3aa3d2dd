#include "platform/desktop_entry.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "platform/owner.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tolvara::desktop {
namespace {

std::string entry(const fs::path& executable, std::string_view args, std::string_view extra) {
  std::string text = "[Desktop Entry]\nType=Application\nName=TOLVARA Connect\nExec=";
  text += exec_argument(executable.string());
  text += ' ';
  text += args;
  text += "\nTerminal=false\n";
  text += extra;
  return text;
}

std::expected<fs::path, std::string> autostart_path() {
  auto dir = paths::config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "autostart" / kAutostartEntryName;
}

// The groups of the desktop's list of default applications.
constexpr const char* kDefaultGroup = "Default Applications";
constexpr const char* kAddedGroup = "Added Associations";
constexpr const char* kRemovedGroup = "Removed Associations";

// Why no desktop would start the program from an entry naming this path: GLib refuses an
// entry whose Exec line is not UTF-8, and looks for the line's first word before it turns
// "%%" back into "%" (so finds no program); xdg-open and the session's autostart readers do
// no better. `started` says from what ("from its links"), `what` the same from the desktop's
// side ("the handler of a link").
std::optional<std::string> not_startable(const fs::path& executable, std::string_view started, std::string_view what) {
  const std::string& path = executable.native();
  const std::string lead = "TOLVARA Connect cannot be started " + std::string(started) + ": its path ";
  const std::string desktop = ", which no desktop starts " + std::string(what) + " from; put the program where its path ";
  if (!text::valid_utf8(path)) {
    return lead + text::utf8_lossy(path) + " is not UTF-8 text" + desktop + "is UTF-8 text and start it there";
  }
  if (path.find('%') != std::string::npos) {
    return lead + path + " holds a \"%\"" + desktop + "holds no \"%\" and start it there";
  }
  return std::nullopt;
}

std::string glib_message(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

std::string exec_argument(std::string_view arg) {
  // Bare, an argument reaches every reader of the line as it stands, also one that takes the
  // line's first word without undoing quotes; quotes only where the Exec rules need them.
  const auto reserved = [](unsigned char c) {
    return c < 0x20 || c == 0x7f || std::string_view(" \"'\\><~|&;$*?#()`").find(static_cast<char>(c)) !=
                                        std::string_view::npos;
  };
  const bool bare = !arg.empty() && std::ranges::none_of(arg, reserved);
  // Inside double quotes the Exec rules escape ", `, $ and \ with a backslash; the value
  // as a whole is a key-file string, whose own escapes double every backslash again.
  std::string quoted = bare ? "" : "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += '\\';
        quoted += c;
        break;
      case '\\': quoted += "\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  if (!bare) quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string url_handler_entry(const fs::path& executable) {
  return entry(executable, "%u", "NoDisplay=true\nMimeType=x-scheme-handler/tolvara;\n");
}

std::string autostart_entry(const fs::path& executable) {
  return entry(executable, "--hidden", "X-GNOME-Autostart-enabled=true\n");
}

std::expected<void, std::string> register_url_scheme(const start_path::Program& program) {
  auto data = paths::data_dir();
  if (!data) return std::unexpected(data.error());
  fs::path file = *data / "applications" / kHandlerEntryName;
  auto executable = program.now();
  if (!executable) return std::unexpected(executable.error());
  if (auto why = not_startable(*executable, "from its links", "the handler of a link")) {
    return std::unexpected(std::move(*why));
  }
  std::string text = url_handler_entry(*executable);
  if (files::read_file(file) != text) {
    auto w = files::write_atomic(file, text);
    if (!w) return std::unexpected(w.error().message);
  }
  return make_default_application(fs::path(g_get_user_config_dir()) / "mimeapps.list", "x-scheme-handler/tolvara",
                                  kHandlerEntryName);
}

std::expected<void, std::string> make_default_application(const fs::path& list, std::string_view type,
                                                          std::string_view id) {
  std::string text;
  if (auto read = files::read_file_or_error(list)) {
    text = std::move(*read);
  } else if (read.error().code != std::errc::no_such_file_or_directory) {
    return std::unexpected(list.string() + ": " +
                           (read.error().code == std::errc::invalid_argument ? std::string("not a regular file")
                                                                             : read.error().message));
  }
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> kf(g_key_file_new(), g_key_file_free);
  GError* err = nullptr;
  if (!g_key_file_load_from_data(kf.get(), text.data(), text.size(),
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                 &err)) {
    // The user's other choices are in there: the list is left as it is.
    return std::unexpected(list.string() + ": " + glib_message(err));
  }
  const std::string key(type), own(id);
  auto ids = [&](const char* group) {
    std::vector<std::string> out;
    gsize n = 0;
    if (gchar** values = g_key_file_get_string_list(kf.get(), group, key.c_str(), &n, nullptr)) {
      out.assign(values, values + n);
      g_strfreev(values);
    }
    return out;
  };
  auto set_ids = [&](const char* group, const std::vector<std::string>& values) {
    if (values.empty()) {
      g_key_file_remove_key(kf.get(), group, key.c_str(), nullptr);
      return;
    }
    std::vector<const gchar*> raw;
    for (const auto& v : values) raw.push_back(v.c_str());
    g_key_file_set_string_list(kf.get(), group, key.c_str(), raw.data(), raw.size());
  };
  bool changed = false;
  gchar* current = g_key_file_get_string(kf.get(), kDefaultGroup, key.c_str(), nullptr);
  if (!current || current != own) {
    g_key_file_set_string(kf.get(), kDefaultGroup, key.c_str(), own.c_str());
    // A new default is among the type's added applications too, after the user's.
    if (auto added = ids(kAddedGroup); std::ranges::find(added, own) == added.end()) {
      added.push_back(own);
      set_ids(kAddedGroup, added);
    }
    changed = true;
  }
  g_free(current);
  if (auto removed = ids(kRemovedGroup); std::erase(removed, own) > 0) {
    set_ids(kRemovedGroup, removed);
    changed = true;
  }
  if (!changed) return {};
  gsize size = 0;
  gchar* data = g_key_file_to_data(kf.get(), &size, nullptr);
  std::string out(data, size);
  g_free(data);
  (void)files::make_folders(list.parent_path(), 0700);  // as the desktop makes it
  if (auto w = files::write_atomic(list, out); !w) return std::unexpected(w.error().message);
  return {};
}

std::expected<bool, std::string> autostart_enabled() {
  auto path = autostart_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    if (ec) return std::unexpected(ec.message());
    return false;
  }
  auto text = files::read_file_or_error(*path);
  if (!text) return std::unexpected(text.error().message);
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> kf(g_key_file_new(), g_key_file_free);
  GError* err = nullptr;
  if (!g_key_file_load_from_data(kf.get(), text->data(), text->size(), G_KEY_FILE_NONE, &err)) {
    return std::unexpected(glib_message(err));
  }
  auto flag = [&](const char* key, bool fallback) {
    GError* e = nullptr;
    gboolean v = g_key_file_get_boolean(kf.get(), "Desktop Entry", key, &e);
    if (e) {
      g_error_free(e);
      return fallback;
    }
    return v != FALSE;
  };
  return !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
}

std::expected<void, std::string> enable_autostart() {
  auto path = autostart_path();
  if (!path) return std::unexpected(path.error());
  auto exe = start_path::path_now();
  if (!exe) return std::unexpected(exe.error());
  if (auto why = not_startable(*exe, "at login", "a program at login")) return std::unexpected(std::move(*why));
  auto w = files::write_atomic(*path, autostart_entry(*exe));
  if (!w) return std::unexpected(w.error().message);
  return {};
}

std::expected<void, std::string> disable_autostart() {
  auto path = autostart_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<std::string, std::string> file_uri(const fs::path& path) {
  GError* err = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    std::string text = err && err->message ? err->message : "not a local path";
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

bool is_scheme_link(std::string_view arg) {
  if (arg.size() <= kUrlScheme.size() || arg[kUrlScheme.size()] != ':') return false;
  for (std::size_t i = 0; i < kUrlScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(arg[i])) != kUrlScheme[i]) return false;
  }
  return true;
}

}  // namespace tolvara::desktop
