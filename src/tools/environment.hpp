// What the tool readers need of the user's environment: the variables of the login shell
// (the tools read their overrides from there, not from this program's own environment)
// and the search for a tool's command. By default both come from the captured login-shell
// environment; tests and measurements put in their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvara::tools {

struct Environment {
  // A variable's value when it is set and not empty.
  std::function<std::optional<std::string>(std::string_view name)> env_var;
  // The full path of the first search folder holding an executable regular file of that
  // name.
  std::function<std::optional<std::filesystem::path>(std::string_view name)> find_tool;
};

// The login shell's variables and command search (the first use waits for the capture).
Environment login_shell_environment();

// The environment every reader uses from now on; hooks left empty use the login shell's.
void set_environment(Environment environment);
std::shared_ptr<const Environment> current_environment();

// A folder override of a tool: the variable's value only when it is an absolute path
// (begins with "/"); anything else counts as unset.
std::optional<std::filesystem::path> env_path_var(const Environment& environment, std::string_view name);

}  // namespace tolvara::tools
