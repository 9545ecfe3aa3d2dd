// How this program is started again later: the one answer for everything the program writes
// for others to start it (the MCP clients' entries, the login autostart entry, the handler of
// its links). Run from an AppImage, the program's own file lies in a mount that goes when
// the program ends: the answer is then the image that mount was made from, and when that
// image cannot be confirmed there is no answer, only why.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvara::start_path {

// The path that starts this program: the AppImage it runs from (confirmed as the updater
// confirms it), otherwise its executable. The image check reads /proc and may take up to its
// limit: call it off the window's thread. An answer that cannot change (the image confirmed,
// or no image at all) is kept and every later call answers the same; a failure may pass (a
// search cut short on a busy machine), so the next call checks again. Calls made meanwhile
// wait for the one at work. The error is a whole sentence for the user.
std::expected<std::filesystem::path, std::string> program();

// Works the answer out on the blocking pool now, so that a later call finds it ready.
void prepare();

// How long the image check may search (tests shorten it to make it fail); nothing restores
// the check's own limit.
void set_image_check_limit(std::optional<std::chrono::milliseconds> limit);

}  // namespace tolvara::start_path
