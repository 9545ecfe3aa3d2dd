// How this program is started again later: the one answer for everything the program writes
// for others to start it (the MCP clients' entries, the login autostart entry, the handler of
// its links). Run from an AppImage, the program's own file lies in a mount that goes when
// the program ends: the answer is then the image that mount was made from, and when that
// image cannot be confirmed there is no answer, only why.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tolvara::start_path {

// The path that starts this program: the AppImage it runs from (confirmed as the updater
// confirms it), otherwise its executable. The first call works it out (the image check
// reads /proc and may take up to its limit) and every later call answers the same; calls
// made meanwhile wait for it. The error is a whole sentence for the user.
std::expected<std::filesystem::path, std::string> program();

// Works the answer out on the blocking pool now, so that a later call from the window's
// thread finds it ready.
void prepare();

}  // namespace tolvara::start_path
