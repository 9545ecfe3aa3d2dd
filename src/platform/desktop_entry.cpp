#include "platform/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>

#include "platform/files.hpp"
#include "platform/paths.hpp"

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

std::string glib_message(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

std::string exec_argument(std::string_view arg) {
  // Inside double quotes the Exec rules escape ", `, $ and \ with a backslash; the value
  // as a whole is a key-file string, whose own escapes double every backslash again.
  std::string quoted = "\"";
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
  quoted += '"';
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
  std::string text = url_handler_entry(*executable);
  if (files::read_file(file) != text) {
    auto w = files::write_atomic(file, text);
    if (!w) return std::unexpected(w.error().message);
  }
  // GLib reads the entry and the list of default applications (which it writes anew, as a
  // file of its own making) with reads that would wait for good on a fifo at those names.
  const fs::path list = fs::path(g_get_user_config_dir()) / "mimeapps.list";
  for (const auto& read : {file, list}) {
    if (struct stat st {}; ::stat(read.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return std::unexpected(read.string() + " is not a regular file");
    }
  }
  std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(g_desktop_app_info_new_from_filename(file.c_str()),
                                                                   g_object_unref);
  if (!info) return std::unexpected("the handler entry is not a valid desktop entry");
  GError* err = nullptr;
  const bool set = g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), "x-scheme-handler/tolvara", &err);
  if (!set) return std::unexpected(glib_message(err));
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
