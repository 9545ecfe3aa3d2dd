// The desktop's own formats, without a window: the entries the program writes for itself
// (the handler of its URL scheme and the login autostart entry) and file addresses. Both
// entries start the program as start_path::program() names it, its path bare where no
// character of it needs quoting, quoted by the Desktop Entry rules otherwise, so that no
// character of the path can change the command.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/start_path.hpp"

namespace tolvara::desktop {

namespace fs = std::filesystem;

inline constexpr std::string_view kUrlScheme = "tolvara";
inline constexpr std::string_view kHandlerEntryName = "com.tolvara.connect.url-handler.desktop";
inline constexpr std::string_view kAutostartEntryName = "com.tolvara.connect.desktop";

// A link of the program's scheme ("tolvara:..."; the scheme's letters in any case), as the
// desktop passes one among the arguments.
bool is_scheme_link(std::string_view arg);

// One argument of an Exec line, "%" doubled: bare when it holds no character that the Exec
// rules reserve (white space, quotes, backslash, the shell's own characters) nor a control
// character, and is not empty; otherwise in double quotes, with the quoting backslashes and the
// key-file escapes for backslash and control characters. Readers that take the line's first
// word as it stands (xdg-utils) find a bare path.
std::string exec_argument(std::string_view arg);

// The entry texts.
std::string url_handler_entry(const fs::path& executable);
std::string autostart_entry(const fs::path& executable);

// Writes the handler entry into $XDG_DATA_HOME/applications (when it differs: an entry of
// another form, as an earlier version wrote it, is written anew) and makes it
// the desktop's default for "x-scheme-handler/tolvara". The entry starts the program where it
// is right before the write; when no path names it any more, or no desktop would start it
// from that path (one that holds "%" or is not UTF-8), nothing is written and the answer says
// why.
std::expected<void, std::string> register_url_scheme(const start_path::Program& program);

// Makes the entry `id` the desktop's default application for `type` in the list of default
// applications at `list` (mimeapps.list), as the desktop's own library does: the default, the
// entry among the type's added applications, and no longer among its removed ones; the rest
// of the list, comments included, stays. The list is read through the program's own reader:
// a fifo or anything else that is not a regular file there is an error, never a wait, and a
// list that is no key file is left as it is (an error). Nothing is written when the list says
// so already.
std::expected<void, std::string> make_default_application(const fs::path& list, std::string_view type,
                                                          std::string_view id);

// The login autostart entry in $XDG_CONFIG_HOME/autostart, starting the program with
// "--hidden". Enabled means: the file is there and not switched off inside. Enabling fails,
// writing nothing, when there is no path that starts the program later, or none that a
// desktop starts it from (one that holds "%" or is not UTF-8).
std::expected<bool, std::string> autostart_enabled();
std::expected<void, std::string> enable_autostart();
std::expected<void, std::string> disable_autostart();

// The file:// address of a local path.
std::expected<std::string, std::string> file_uri(const fs::path& path);

}  // namespace tolvara::desktop
