// The command table: every command's name, its arguments (key and kind, in the order
// they are taken), whether it runs at once or as a task, and its body.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/api_error.hpp"
#include "core/app.hpp"
#include "core/args.hpp"
#include "core/dispatcher.hpp"

namespace tolvara::core {

enum class ArgKind {
  text,
  optional_text,
  flag,
  optional_flag,
  count,             // 0 to 4294967295
  optional_seconds,  // 0 to 2^64-1
  text_list,
  json,
  text_map,
  record,           // the command's record, as an object or an array of its fields
  optional_listed,  // a list of listed-model picks
  state,            // the application state; nothing is read
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  // For records (and only there, always set): reads the value as the record; the failure
  // detail, or nothing.
  std::optional<std::string> (*check_record)(const json::Json&) = nullptr;
};

// The arguments of a call whose every argument has been taken; readers do not fail.
class Args {
 public:
  Args(std::string_view command, const InvokeArgs& args) : command_(command), args_(&args) {}
  std::string_view command() const { return command_; }
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  std::uint32_t count(std::string_view key) const;
  std::optional<std::uint64_t> optional_seconds(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::map<std::string, std::string> text_map(std::string_view key) const;
  // JSON, record and listed arguments: the value as sent (null when absent).
  json::Json value(std::string_view key) const;

 private:
  const json::Json* find(std::string_view key) const;
  std::string_view command_;
  const InvokeArgs* args_;
};

using Answer = account::ApiResult<json::Json>;
using AtOnceBody = Answer (*)(const App&, const Args&);
using TaskBody = Task<Answer> (*)(const App&, const Args&);

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  AtOnceBody at_once = nullptr;  // exactly one of the two is set
  TaskBody task = nullptr;
  bool built = true;  // false: the body is not part of this build yet
};

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Runs one command for a call: takes its arguments, runs the body at once or as a task,
// and answers exactly once.
void dispatch(const App& app, const Command& command, Call call);

// The first argument that cannot be taken, as the page's failure text.
std::optional<ArgError> take_arguments(const App& app, const Command& command, const InvokeArgs& args);

}  // namespace tolvara::core
