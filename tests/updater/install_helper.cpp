// updater_install_helper <file> <package file> [arguments...]: installs the package over
// the file and restarts into it with this process's arguments.
// updater_install_helper --detect <out file>: writes what this executable was installed as
// ("<package type> <file>", or "unknown: <why>") to the out file.
#include <cstdio>
#include <cstring>

#include "platform/files.hpp"
#include "updater/facility.hpp"

int main(int argc, char** argv) {
  using namespace tolvara;
  if (argc == 3 && std::strcmp(argv[1], "--detect") == 0) {
    auto found = updater::detect_installation();
    std::string text = found ? found->package_type + " " + found->executable.string() : "unknown: " + found.error();
    return files::write_atomic(argv[2], text) ? 0 : 2;
  }
  if (argc < 3) return 2;
  updater::Installation installation{"bin", argv[1]};
  auto package = files::read_regular_file(argv[2]);
  if (!package) return 2;
  if (auto ok = updater::install_package(installation, *package); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 3;
  }
  std::string failed = updater::restart_in_place(installation);
  std::fprintf(stderr, "%s\n", failed.c_str());
  return 4;
}
