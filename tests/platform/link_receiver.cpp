// A stand-in for the program as the desktop starts it with a link. "link_receiver register"
// registers this file as the handler of the program's links, as the program's start does
// (its path worked out, then the entry and the list of default applications written);
// "link_receiver autostart" turns on its start at login, as the program's preference does; any
// other start writes its arguments, a line each, into the file that LINK_RECEIVER_RECORD
// names, whole once it is there.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/start_path.hpp"

using namespace tolvara;

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "register") {
    auto program = start_path::program();
    auto registered = program ? desktop::register_url_scheme(*program) : std::unexpected(program.error().sentence);
    if (!registered) {
      std::fprintf(stderr, "%s\n", registered.error().c_str());
      return 1;
    }
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "autostart") {
    auto enabled = desktop::enable_autostart();
    if (!enabled) {
      std::fprintf(stderr, "%s\n", enabled.error().c_str());
      return 1;
    }
    return 0;
  }
  const char* record = std::getenv("LINK_RECEIVER_RECORD");
  if (!record || !*record) return 2;
  std::string lines;
  for (int i = 1; i < argc; ++i) lines += std::string(argv[i]) + "\n";
  return files::write_atomic(record, lines) ? 0 : 1;
}
