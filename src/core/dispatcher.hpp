// The command dispatcher: the one way the page reaches the program. The webview bridge
// hands every call here; the dispatcher matches the name, takes the arguments by key,
// runs the body at once or as a task, and answers exactly once.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kernel/app.hpp"
#include "kernel/command.hpp"

namespace tolvara::core {

// The program's commands, in name order.
std::span<const kernel::Command> command_table();
const kernel::Command* find_command(std::string_view name);

// Runs one command for a call: takes its arguments, runs the body at once or as a task,
// and answers exactly once.
void dispatch(const kernel::App& app, const kernel::Command& command, kernel::Call call);

// True when the name is one of the program's commands; the call is then answered (before
// returning for at-once commands, later for tasks). False: no answer was given, and the
// bridge answers "Command {name} not found".
bool invoke_handler(const kernel::App& app, kernel::Call call);

// "Command {name} not found"
std::string command_not_found(std::string_view name);

}  // namespace tolvara::core
