// Makes an update offer for a window test: a new key pair, the package signed with it, and
// the release manifest that offers it.
//   update_package <package file> <package address> <version> <folder>
// writes <folder>/public_key (the build's key setting) and <folder>/manifest.json.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "support/fake_release_server.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: update_package <package file> <package address> <version> <folder>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const tolvara::test::SigningKey key;
  const std::string folder = argv[4];
  std::ofstream(folder + "/public_key") << key.public_setting();
  std::ofstream(folder + "/manifest.json")
      << tolvara::test::FakeReleaseServer::manifest(argv[3], argv[2], key.sign(package));
  return 0;
}
