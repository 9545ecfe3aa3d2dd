// The user's login-shell environment: captured once by running the login shell, so that
// the coding tools are found and run as from the user's terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"

namespace tolvara::shell_env {

using EnvMap = std::map<std::string, std::string, std::less<>>;

struct LoginShellOptions {
  std::optional<std::string> shell{};  // unset: $SHELL when absolute, else /bin/sh
  std::chrono::milliseconds deadline = std::chrono::seconds(8);
};

// Runs the login shell and reads the environment it prints; empty on any failure.
EnvMap load_login_shell_env(const LoginShellOptions& options = {});
// The variables between the start and end markers of the shell's output.
EnvMap parse_env_listing(std::string_view output);

// Loads the process-wide map once; callers that arrive meanwhile wait.
void shell_env_init();
const EnvMap& login_shell_env();

std::optional<std::string> shell_env_var(std::string_view name);
// Only a value that begins with "/".
std::optional<std::string> shell_env_path_var(std::string_view name);
std::string tool_search_paths();
std::optional<std::string> find_tool(std::string_view name);
bool is_executable_file(const std::filesystem::path& path);

// The same lookups over a given map (the process-wide one above uses the captured map).
std::optional<std::string> env_var_in(const EnvMap& map, std::string_view name);
std::string tool_search_paths_in(const EnvMap& map);
std::optional<std::string> find_tool_in(const EnvMap& map, std::string_view name);

// The lookups the coding tools make in the user's environment, replaceable together. Left
// as they are, no variable is set, no command is found and the search path is empty.
struct Environment {
  // A variable's value when it is set and not empty.
  std::function<std::optional<std::string>(std::string_view name)> env_var = [](std::string_view) {
    return std::optional<std::string>();
  };
  // The full path of the first search folder holding an executable regular file of that
  // name.
  std::function<std::optional<std::filesystem::path>(std::string_view name)> find_tool = [](std::string_view) {
    return std::optional<std::filesystem::path>();
  };
  // The PATH that the tools' own commands run with.
  std::function<std::string()> search_path = [] { return std::string(); };
};

// The login shell's variables and command search (the first use waits for the capture).
Environment login_shell_environment();

// Starts the program (searched on PATH when its name has no "/") with nothing on its
// standard streams, in a session and process group of its own: its process id, or why it
// did not start.
std::expected<pid_t, child::Failure> spawn_quietly(std::vector<std::string> args);

}  // namespace tolvara::shell_env
