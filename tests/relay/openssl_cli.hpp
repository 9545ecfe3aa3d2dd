// Checks of the relay's certificates with the openssl command, independent of our own code.
#pragma once

#include <filesystem>
#include <string>

namespace tolvara::test {

struct CommandRun {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs a shell command line; paths in it are quoted by the caller with `quoted`.
CommandRun run_command(const std::string& command);
std::string quoted(const std::filesystem::path& p);

// A server certificate for `host` with its own P-256 key, signed by the relay's authority
// in `folder` with the openssl command: `stem`.pem and `stem`.key in `out`.
void sign_foreign_leaf(const std::filesystem::path& folder, const std::string& host, const std::filesystem::path& out,
                       const std::string& stem);

}  // namespace tolvara::test
