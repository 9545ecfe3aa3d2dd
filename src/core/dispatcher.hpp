// The command dispatcher: the one way the page reaches the program. The webview bridge
// hands every call here; the dispatcher matches the name, takes the arguments by key,
// runs the body at once or as a task, and answers exactly once.
#pragma once

#include <functional>
#include <string>

#include "core/app.hpp"
#include "core/args.hpp"
#include "platform/json.hpp"

namespace tolvara::core {

// The answer to one call: success with a JSON value, or failure with a JSON value that is
// either a plain string (the shell's own texts, argument failures) or the error object.
struct Reply {
  bool ok = true;
  json::Json value;
};

struct Call {
  std::string name;
  InvokeArgs args;
  // Given exactly once, from the calling thread (at-once commands) or from the command's
  // task; the bridge moves it to the main thread itself.
  std::function<void(Reply)> answer;
};

// True when the name is one of the program's commands; the call is then answered (before
// returning for at-once commands, later for tasks). False: no answer was given, and the
// bridge answers "Command {name} not found".
bool invoke_handler(const App& app, Call call);

// "Command {name} not found"
std::string command_not_found(std::string_view name);

}  // namespace tolvara::core
